// The program's transfer defaults, in one place: the library keeps its own
// (one part in flight, one range), and these are what `vok` asks for when
// no flag, variable or profile says otherwise. Measured over a delayed link
// by the benchmarks in bench/link.
#pragma once

#include <cstdint>

namespace vok::tools {

// Parts of a resumable upload on the wire at once (--parts-in-flight).
inline constexpr int kPartsInFlight = 16;
// Part size of resumable uploads (--part-size), per service profile.
inline constexpr std::uint64_t kPartSizeVok = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kPartSizeS3 = std::uint64_t{8} << 20;
// Files from this size on go as resumable multipart uploads.
inline constexpr std::uint64_t kResumableFrom = std::uint64_t{8} << 20;

// Ranges of one download fetched at once (--ranges; 1: one at a time), and
// the object size above which a download of a tree uses that many.
inline constexpr int kDownloadRanges = 16;
inline constexpr std::uint64_t kRangedDownloadFrom = std::uint64_t{8} << 20;

// Files or objects of a tree (put -r, get -r, sync) in transfer at once (--jobs).
inline constexpr int kTreeJobs = 4;

}  // namespace vok::tools
