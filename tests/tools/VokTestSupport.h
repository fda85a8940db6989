// What the tests of the vok program share: where the programs are, the
// environment they run in, and what the journal says of a multipart upload.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "VokProcess.h"
#include "emulator/JournalEntry.h"

namespace vok::test {

inline const std::string kVok = VOK_CLI_PATH;
inline const std::string kPtyRun = VOK_PTY_RUN_PATH;

// A small environment of our own: nothing of the caller's VOK_ variables or
// progress store leaks in. Sanitizer settings pass through.
inline Environment baseEnvironment(const std::filesystem::path& home) {
  Environment env{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                  {"HOME", home.string()},
                  {"XDG_STATE_HOME", (home / "state").string()},
                  {"LANG", "C.UTF-8"}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

inline std::vector<std::string> vokArgs(const std::string& host, std::vector<std::string> args) {
  std::vector<std::string> argv{kVok, "--host", host};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Part numbers of the part uploads of `key` the service accepted, in the
// order they arrived.
std::vector<int> acceptedParts(const std::vector<emulator::JournalEntry>& journal,
                               const std::string& key);

// Bytes that look like a file's content, the same for the same seed.
std::string patternBytes(std::size_t size, unsigned seed);

}  // namespace vok::test
