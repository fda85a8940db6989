#include "files/UploadRecord.h"

#include <charconv>
#include <variant>

namespace vok::files {

namespace {

// A size that does not read as one is 0: it matches no run's part size.
std::uint64_t sizeOf(const std::string& text) {
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return size;
}

}  // namespace

UploadRecord::UploadRecord(std::shared_ptr<vok::platform::KeyValues> store, const std::string& key,
                           const std::string& pathHash, const std::string& modificationDate)
    : store_(std::move(store)),
      uploadIdKey_("uploadId" + key + pathHash + modificationDate),
      partsKey_("savedPart" + key + pathHash + modificationDate),
      partSizeKey_("partSize" + key + pathHash + modificationDate),
      lockName_(key + "\n" + pathHash) {}

std::optional<UploadRecord::Kept> UploadRecord::kept(VOKErrorPtr& error) {
  // A value of the other kind than a key holds counts as none.
  const auto text = [](const std::optional<RecordStore::Value>& value) {
    const auto* s = value ? std::get_if<std::string>(&*value) : nullptr;
    return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
  };
  const auto id = text(store_.read(uploadIdKey_, error));
  if (error || !id || id->empty()) return std::nullopt;
  Kept kept{.uploadId = *id};
  const auto size = text(store_.read(partSizeKey_, error));
  if (error) return std::nullopt;
  if (size) kept.partSize = sizeOf(*size);
  const auto parts = store_.read(partsKey_, error);
  if (error) return std::nullopt;
  if (const auto* map = parts ? std::get_if<VOKStringMap>(&*parts) : nullptr) kept.parts = *map;
  return kept;
}

bool UploadRecord::start(const std::string& uploadId, std::uint64_t partSize, VOKErrorPtr& error) {
  wholeMapWritten_ = false;
  return store_.write(uploadIdKey_, uploadId, error) &&
         store_.write(partSizeKey_, std::to_string(partSize), error) && store_.flush(error);
}

bool UploadRecord::keepPart(const VOKStringMap& all, const std::string& number,
                            const std::string& etag, VOKErrorPtr& error) {
  const bool kept = wholeMapWritten_ ? store_.writeEntry(partsKey_, number, etag, error)
                                     : store_.write(partsKey_, all, error);
  if (!kept || !store_.flush(error)) return false;
  wholeMapWritten_ = true;
  return true;
}

void UploadRecord::clear() {
  store_.remove(uploadIdKey_, "kept upload id");
  store_.remove(partsKey_, "kept parts");
  store_.remove(partSizeKey_, "kept part size");
  wholeMapWritten_ = false;
}

}  // namespace vok::files
