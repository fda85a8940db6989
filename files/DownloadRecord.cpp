/*
 * Keeps the progress of a resumable download as one map of strings in a key-value store: four
 * fields describe the download, and an entry "range N" marks each range that is done. start()
 * writes the fields, keepRange() adds entries, and both succeed only once synchronize() has
 * succeeded too. kept() reads the map back and refuses it as a whole when a field is absent or a
 * number does not fit.
 */
#include "files/DownloadRecord.h"

#include <charconv>

#include "vok/VOKLog.h"
#include "vok/VOKMultipart.h"

namespace vok::files {

namespace {

constexpr std::string_view kRangePrefix = "range ";

// The whole text must be digits: an empty text, "12x" and a value over 64 bits all give nullopt.
std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// The record's key names both object and target, the lock only the target: downloads of two
// objects to one file have separate records but exclude each other.
DownloadRecord::DownloadRecord(std::shared_ptr<vok::platform::KeyValues> store,
                               const std::string& bucket, const std::string& key,
                               const std::string& absoluteTarget)
    : store_(std::move(store)),
      // A bucket name holds no "/" and the hash no blank: no two downloads
      // share a key.
      key_("download" + VOKMultipart::hashOfPath(absoluteTarget) + " " + bucket + "/" + key),
      lockName_("download\n" + absoluteTarget) {}

bool DownloadRecord::check(VOKErrorPtr& error) { return store_->synchronize(error); }

std::optional<DownloadRecord::Kept> DownloadRecord::kept(VOKErrorPtr& error) {
  const auto map = store_->dictionaryForKey(key_, error);
  if (!map) return std::nullopt;
  Kept kept;
  auto field = [&](const char* name) -> const std::string* {
    const auto it = map->find(name);
    return it == map->end() ? nullptr : &it->second;
  };
  const std::string* etag = field("etag");
  const std::string* partial = field("partial");
  const std::string* length = field("length");
  const std::string* rangeSize = field("rangeSize");
  if (etag == nullptr || partial == nullptr || length == nullptr || rangeSize == nullptr) {
    return std::nullopt;
  }
  const auto lengthValue = number(*length);
  const auto rangeSizeValue = number(*rangeSize);
  // A range size of zero would divide by zero in the count below.
  if (!lengthValue || !rangeSizeValue || *rangeSizeValue == 0) return std::nullopt;
  kept.etag = *etag;
  kept.partial = *partial;
  kept.length = *lengthValue;
  kept.rangeSize = *rangeSizeValue;
  // Rounded up for a shorter last range: length 10 in ranges of 4 gives 3, so the indices 0 to 2
  // are valid. A length of 0 allows no range at all.
  const std::uint64_t count = (kept.length + kept.rangeSize - 1) / kept.rangeSize;
  for (const auto& [name, value] : *map) {
    if (name.compare(0, kRangePrefix.size(), kRangePrefix) != 0) continue;
    const auto index = number(name.substr(kRangePrefix.size()));
    if (!index || *index >= count) return std::nullopt;
    kept.ranges.insert(*index);
  }
  return kept;
}

bool DownloadRecord::start(const std::string& etag, std::uint64_t length,
                           const std::string& partial, std::uint64_t rangeSize,
                           VOKErrorPtr& error) {
  const VOKStringMap fields{{"etag", etag},
                            {"length", std::to_string(length)},
                            {"partial", partial},
                            {"rangeSize", std::to_string(rangeSize)}};
  return store_->setObject(fields, key_, error) && store_->synchronize(error);
}

bool DownloadRecord::keepRange(std::uint64_t index, VOKErrorPtr& error) {
  // Only the entry's name carries the index; kept() does not look at the "1".
  return store_->setEntry(key_, std::string(kRangePrefix) + std::to_string(index), "1", error) &&
         store_->synchronize(error);
}

void DownloadRecord::clear() {
  VOKErrorPtr error;
  if (!store_->removeObjectForKey(key_, error)) {
    VOKLog::LogD("kept download not removed: " + error->description());
  }
}

}  // namespace vok::files
