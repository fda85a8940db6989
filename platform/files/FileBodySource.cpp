#include "platform/files/FileBodySource.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "platform/system/Crypto.h"
#include "platform/system/Sha256Beside.h"
#include "vok/VOKConstants.h"

namespace vok::platform {

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

}  // namespace

std::shared_ptr<FileBodySource> FileBodySource::open(const std::string& path, VOKErrorPtr& error) {
  auto reader = FileReader::open(path, error);
  if (!reader) return nullptr;
  // Taken from the open descriptor, not the path, so the size belongs to the file that will be
  // read even if the path is replaced.
  const auto attributes = reader->attributes();
  if (!attributes) {
    error = fileError(errno != 0 ? errno : EIO, "cannot read " + path, path);
    return nullptr;
  }
  try {
    return std::make_shared<FileBodySource>(std::move(reader), attributes->size);
  } catch (const std::bad_alloc&) {
    error = fileError(ENOMEM, "cannot read " + path, path);
    return nullptr;
  }
}

std::optional<FileBodySource::Digests> FileBodySource::digests(bool sha256,
                                                               VOKErrorPtr& error) const {
  error.reset();
  try {
    Md5 context;
    // Two blocks with a SHA-256: one is read into while the helper still
    // digests the other. Made before the helper, so they outlive its work.
    std::vector<std::uint8_t> blocks[2];
    for (auto& block : blocks) {
      block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_)));
      if (!sha256) break;
    }
    std::optional<Sha256Beside> sha;
    if (sha256) sha.emplace();
    const auto piece = static_cast<std::size_t>(CHUNK_SIZE);
    std::size_t turn = 0;
    for (std::uint64_t offset = 0; offset < size_;) {
      std::vector<std::uint8_t>& block = blocks[sha ? turn++ % 2 : 0];
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - offset));
      const std::int64_t got = reader_->readAt(offset, block.data(), wanted, error);
      if (got < 0) return std::nullopt;
      if (static_cast<std::size_t>(got) < wanted) {
        error = fileError(EIO, "cannot read " + reader_->path(), reader_->path(),
                          "the file became shorter while it was read");
        return std::nullopt;
      }
      if (sha) sha->add(block.data(), wanted);
      for (std::size_t at = 0; at < wanted; at += piece) {
        context.update(block.data() + at, std::min(piece, wanted - at));
      }
      offset += wanted;
    }
    Digests out;
    const auto digest = context.finish();
    out.md5 = base64(digest.data(), digest.size());
    if (sha) out.sha256 = sha->finishHex();
    return out;
  } catch (const std::bad_alloc&) {
    error = fileError(ENOMEM, "cannot read " + reader_->path(), reader_->path());
    return std::nullopt;
  }
}

std::int64_t FileBodySource::read(std::uint64_t offset, std::uint8_t* into, std::size_t length,
                                  VOKErrorPtr& error) const {
  // Also keeps the subtraction below from wrapping. With size_ 10, offset 8 and length 4 give 2
  // bytes; offset 10 gives 0.
  if (offset >= size_) return 0;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  return reader_->readAt(offset, into, length, error);
}

}  // namespace vok::platform
