#include "files/DownloadRecord.h"

#include <charconv>

#include "platform/system/RangeChecksum.h"
#include "vok/VOKLog.h"
#include "vok/VOKMultipart.h"

namespace vok::files {

namespace {

constexpr std::string_view kRangePrefix = "range ";
// Records of this form say so; one without it is of an earlier release.
constexpr const char* kForm = "2";

// The whole text must be digits: an empty text, "12x" and a value over 64 bits all give nullopt.
std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string identityOf(const vok::platform::FileIdentity& folder, const std::string& name) {
  return std::to_string(folder.device) + ":" + std::to_string(folder.inode) + "/" + name;
}

}  // namespace

DownloadRecord::DownloadRecord(std::shared_ptr<vok::platform::KeyValues> store,
                               const vok::platform::FileIdentity& folder, const std::string& name)
    : store_(std::move(store)),
      // No blank: never the key of an earlier form, which had one.
      key_("download" + VOKMultipart::hashOfPath(identityOf(folder, name))),
      lockName_("download\n" + identityOf(folder, name)) {}

std::optional<DownloadRecord::Kept> DownloadRecord::kept(bool& found, VOKErrorPtr& error) {
  found = false;
  const auto value = store_.read(key_, error);
  if (!value) return std::nullopt;
  found = true;
  const auto* map = std::get_if<VOKStringMap>(&*value);
  if (map == nullptr) return std::nullopt;
  auto field = [&](const char* name) -> const std::string* {
    const auto it = map->find(name);
    return it == map->end() ? nullptr : &it->second;
  };
  const std::string* form = field("form");
  const std::string* bucket = field("bucket");
  const std::string* key = field("key");
  const std::string* etag = field("etag");
  const std::string* partial = field("partial");
  const std::string* length = field("length");
  const std::string* rangeSize = field("rangeSize");
  if (form == nullptr || *form != kForm || bucket == nullptr || key == nullptr || etag == nullptr ||
      partial == nullptr || length == nullptr || rangeSize == nullptr) {
    return std::nullopt;
  }
  const auto lengthValue = number(*length);
  const auto rangeSizeValue = number(*rangeSize);
  if (!lengthValue || !rangeSizeValue || *rangeSizeValue == 0) return std::nullopt;
  Kept kept;
  kept.object.bucket = *bucket;
  kept.object.key = *key;
  kept.object.etag = *etag;
  kept.object.length = *lengthValue;
  if (const std::string* md5 = field("etagMd5")) kept.object.etagMd5 = *md5;
  if (const std::string* md5 = field("metaMd5")) kept.object.metaMd5 = *md5;
  kept.partial = *partial;
  kept.rangeSize = *rangeSizeValue;
  const std::uint64_t count = (kept.object.length + kept.rangeSize - 1) / kept.rangeSize;
  for (const auto& [name, checksum] : *map) {
    if (name.compare(0, kRangePrefix.size(), kRangePrefix) != 0) continue;
    const auto index = number(name.substr(kRangePrefix.size()));
    if (!index || *index >= count) return std::nullopt;
    // A checksum of another form is no checksum: that range is fetched again.
    kept.ranges[*index] = vok::platform::RangeChecksum::isWellFormed(checksum) ? checksum : "";
  }
  return kept;
}

bool DownloadRecord::start(const Object& object, const std::string& partial,
                           std::uint64_t rangeSize, VOKErrorPtr& error) {
  const VOKStringMap fields{{"form", kForm},
                            {"bucket", object.bucket},
                            {"key", object.key},
                            {"etag", object.etag},
                            {"length", std::to_string(object.length)},
                            {"etagMd5", object.etagMd5},
                            {"metaMd5", object.metaMd5},
                            {"partial", partial},
                            {"rangeSize", std::to_string(rangeSize)}};
  return store_.write(key_, fields, error) && store_.flush(error);
}

bool DownloadRecord::keepRange(std::uint64_t index, const std::string& checksum,
                               VOKErrorPtr& error) {
  return store_.writeEntry(key_, std::string(kRangePrefix) + std::to_string(index), checksum,
                           error) &&
         store_.flush(error);
}

void DownloadRecord::clear() { store_.remove(key_, "kept download"); }

bool DownloadRecord::dropEarlierForm(const std::string& bucket, const std::string& key,
                                     const std::string& absoluteTarget) {
  const std::string earlier =
      "download" + VOKMultipart::hashOfPath(absoluteTarget) + " " + bucket + "/" + key;
  VOKErrorPtr error;
  if (!store_.read(earlier, error)) return false;
  return store_.remove(earlier, nullptr);
}

}  // namespace vok::files
