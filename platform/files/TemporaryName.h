// The names of a download's temporary files beside its target
// (".NAME.HEX.tmp"), and the removal of those that earlier downloads left
// behind.
#pragma once

#include <cstddef>
#include <string>

namespace vok::platform {

// Keeps a temporary name within NAME_MAX however long the target's is.
inline constexpr std::size_t kTemporaryStemMax = 200;
// The random part of a temporary name.
inline constexpr int kHexDigits = 16;

// 16 random hex digits.
std::string randomSuffix();
// ".NAME." of the temporaries of a target called NAME; "HEX.tmp" follows.
std::string temporaryStem(const std::string& name);
// Whether `entry` is a temporary name of that stem.
bool isTemporaryOf(const std::string& entry, const std::string& stem);
// Removes the named temporaries of earlier downloads to the target `name`
// in the folder open as `folder` whose writer is gone: a live writer holds
// its file locked until it is renamed.
void removeAbandoned(int folder, const std::string& name);

}  // namespace vok::platform
