#include "VokTestSupport.h"

#include <random>
#include <regex>

namespace vok::test {

std::vector<int> acceptedParts(const std::vector<emulator::JournalEntry>& journal,
                               const std::string& key) {
  static const std::regex partNumber("[?&]partNumber=([0-9]+)");
  std::vector<int> parts;
  for (const auto& entry : journal) {
    std::smatch m;
    // A request the client left before its reply (an interrupted run) was
    // never accepted, whatever status it was to get.
    if (entry.method == "PUT" && entry.status == 200 && !entry.clientClosedEarly &&
        entry.target.rfind("/" + key + "?", 0) == 0 &&
        std::regex_search(entry.target, m, partNumber)) {
      parts.push_back(std::stoi(m[1]));
    }
  }
  return parts;
}

std::string patternBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

}  // namespace vok::test
