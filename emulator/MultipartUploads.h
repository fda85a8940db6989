#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/ByteBuffer.h"
#include "emulator/Md5.h"
#include "emulator/ObjectStore.h"
#include "emulator/XmlDocuments.h"

namespace vok::emulator {

// Open multipart uploads and their parts, kept in memory.
class MultipartUploads {
 public:
  struct Part {
    std::shared_ptr<const ByteBuffer> bytes;
    Md5::Digest md5{};
  };
  enum class Outcome { Ok, NoSuchUpload, InvalidPart, InvalidPartOrder };
  struct Assembled {
    ObjectInfo info;  // content type and metadata of the initiate request, the multipart ETag
    std::vector<Part> parts;
  };

  std::string create(const std::string& bucket, const std::string& key, ObjectInfo info);
  bool exists(const std::string& id, const std::string& bucket, const std::string& key) const;
  Outcome putPart(const std::string& id, const std::string& bucket, const std::string& key,
                  int number, Part part);
  // Checks the list against the stored parts; on success the upload is gone
  // and its parts are handed out in list order.
  Outcome complete(const std::string& id, const std::string& bucket, const std::string& key,
                   const std::vector<CompletedPart>& list, Assembled& out);
  bool abort(const std::string& id, const std::string& bucket, const std::string& key);

 private:
  struct Upload {
    std::string bucket, key;
    ObjectInfo info;
    std::map<int, Part> parts;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Upload> uploads_;
};

}  // namespace vok::emulator
