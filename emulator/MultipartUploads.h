#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/Md5.h"
#include "emulator/ObjectStore.h"
#include "emulator/XmlDocuments.h"
#include "vok/VOKThreadSafety.h"

namespace vok::emulator {

// Open multipart uploads and their parts. Without a directory they live in
// memory. With one, each upload is a directory named by its id (ids are
// checked to be ids before they name anything) holding the upload record and
// one file per part, so uploads survive a restart and part bodies stay on
// disk.
class MultipartUploads {
 public:
  enum class Outcome { Ok, NoSuchUpload, InvalidPart, InvalidPartOrder, EntityTooSmall };
  struct Assembled {
    ObjectInfo info;  // content type and metadata of the initiate request, the multipart ETag
    std::vector<std::shared_ptr<ObjectBody>> parts;
    // For EntityTooSmall: the first part below the minimum.
    int tooSmallNumber = 0;
    std::uint64_t tooSmallSize = 0;
    std::string tooSmallEtag;
  };
  // What a part listing shows of one part.
  struct PartSummary {
    int number = 0;
    std::uint64_t size = 0;
    std::string etag;  // quoted
    SysSeconds modified{};
    std::map<std::string, std::string> checksums;  // header name, Base64
  };

  // Loads the uploads kept in dir; damaged ones are skipped with a line on
  // stderr.
  // Parts kept in memory (no directory) are charged to budget, when given.
  explicit MultipartUploads(std::optional<std::filesystem::path> dir,
                            MemoryBudget* budget = nullptr);

  // What a listing shows of one upload.
  struct Summary {
    std::string key, id;
    SysSeconds initiated{};
  };

  // Throws std::runtime_error when the upload cannot be recorded.
  std::string create(const std::string& bucket, const std::string& key, ObjectInfo info,
                     SysSeconds initiated);
  bool exists(const std::string& id, const std::string& bucket, const std::string& key) const;
  std::unique_ptr<BodySink> newPartBody(std::uint64_t expectedSize);
  // body comes from newPartBody and md5 is its digest; a part sent again
  // replaces the earlier one. Throws std::runtime_error when it cannot be kept.
  // checksums (header name, Base64) are kept with the part, in memory only.
  Outcome putPart(const std::string& id, const std::string& bucket, const std::string& key,
                  int number, std::unique_ptr<BodySink> body, const Md5::Digest& md5,
                  std::map<std::string, std::string> checksums = {}, SysSeconds modified = {});
  // Checks the list against the stored parts; on success the upload takes no
  // further requests and its parts are handed out in list order. Its files
  // stay until discard(), so a stop before the object is stored loses nothing.
  // Every part but the last must hold minPartSize bytes. Checksums a list
  // entry gives must be the part's; when every part has one of the same
  // kind, the object gets their composite ("BASE64-N").
  Outcome complete(const std::string& id, const std::string& bucket, const std::string& key,
                   const std::vector<CompletedPart>& list, Assembled& out,
                   std::uint64_t minPartSize = 0);
  // The parts of an open upload, by number; nullopt when there is no such
  // upload.
  std::optional<std::vector<PartSummary>> parts(const std::string& id, const std::string& bucket,
                                                const std::string& key) const;
  void discard(const std::string& id) noexcept;
  bool abort(const std::string& id, const std::string& bucket, const std::string& key);
  // The open uploads of a bucket whose keys start with prefix, by key and,
  // for one key, in the order they were initiated.
  std::vector<Summary> list(const std::string& bucket, const std::string& prefix) const;

 private:
  MemoryBudget* budget_ = nullptr;
  struct Part {
    std::shared_ptr<ObjectBody> memory;  // without a directory
    std::uint64_t size = 0;
    Md5::Digest md5{};
    std::map<std::string, std::string> checksums;
    SysSeconds modified{};
  };
  struct Upload {
    std::string bucket, key;
    ObjectInfo info;
    std::map<int, Part> parts;
    SysSeconds initiated{};
    std::uint64_t order = 0;  // among uploads initiated in the same second
  };

  void load();
  std::filesystem::path uploadDir(const std::string& id) const;
  std::filesystem::path partPath(const std::string& id, int number) const;
  std::filesystem::path tempPath() const;
  void removeFiles(const std::string& id) noexcept;

  std::optional<std::filesystem::path> root_;
  mutable vok::Mutex mutex_;
  std::map<std::string, Upload> uploads_ VOK_GUARDED_BY(mutex_);
  std::uint64_t nextOrder_ VOK_GUARDED_BY(mutex_) = 0;
};

}  // namespace vok::emulator
