// A file sent as a request body piece by piece (see VOKBodySource), with the
// Content-Md5 (and V4 payload hash) of a first pass over it: a single-request upload of a file of
// any size holds one block, never the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/files/FileReader.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::platform {

class FileBodySource final : public VOKBodySource {
 public:
  // The regular file at `path`, open, with the size it has now; nullptr and
  // the error of FileReader::open when it cannot be opened.
  static std::shared_ptr<FileBodySource> open(const std::string& path, VOKErrorPtr& error);

  struct Digests {
    std::string md5;     // Base64
    std::string sha256;  // lower-case hex; empty unless asked for
  };
  // Base64 MD5 of the first size() bytes, digested in CHUNK_SIZE pieces
  // from blocks of 1 MiB, and with `sha256` their SHA-256, taken from the
  // same reads on a thread of its own beside the MD5; nullopt (and the read
  // error) when a read fails or the file is shorter than it was when opened.
  std::optional<Digests> digests(bool sha256, VOKErrorPtr& error) const;

  std::uint64_t size() const override { return size_; }
  std::int64_t read(std::uint64_t offset, std::uint8_t* into, std::size_t length,
                    VOKErrorPtr& error) const override;

  FileBodySource(std::unique_ptr<FileReader> reader, std::uint64_t size)
      : reader_(std::move(reader)), size_(size) {}

 private:
  std::unique_ptr<FileReader> reader_;
  const std::uint64_t size_;
};

}  // namespace vok::platform
