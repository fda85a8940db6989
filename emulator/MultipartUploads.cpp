#include "emulator/MultipartUploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "emulator/Checksum.h"
#include "emulator/RecordFields.h"
#include "emulator/StoredBody.h"

namespace vok::emulator {
namespace fs = std::filesystem;
namespace {

// On disk, under <data>/uploads:
//   <id>/upload      the magic tag, then bucket, key, content type, metadata
//                    and the time initiated (seconds since 1970; records
//                    from before it was kept take the file's time)
//   <id>/NNNNN.part  the part's bytes, then their MD5, their length (8 bytes,
//                    little endian) and a magic tag
//   tmp/             files being written, and uploads being removed
// Every file is written in tmp/ and renamed into place, so a stop at any
// moment leaves a complete record or none.
constexpr char kUploadMagic[8] = {'V', 'O', 'K', 'U', 'P', 'L', '0', '1'};
constexpr char kPartMagic[8] = {'V', 'O', 'K', 'P', 'R', 'T', '0', '1'};
// 16 bytes of MD5, 8 of length and 8 of tag make 32, so a part of 5 bytes is a file of 37.
constexpr std::size_t kPartTail = 16 + 8 + sizeof kPartMagic;
// 16777216 bytes. A record is read whole into memory, so a larger file is refused before it is
// read.
constexpr std::uintmax_t kMaxRecordBytes = 16u << 20;
constexpr std::size_t kIdBytes = 16;

// Clients send ETags quoted or bare, in either letter case.
std::string normalEtag(std::string s) {
  // The length test keeps a lone quote from counting as both the opening and the closing one,
  // which would make size() - 2 wrap around.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Exactly 32 lowercase hex digits, so a name that passes holds no dot or path separator.
bool isUploadId(const std::string& name) {
  return name.size() == 2 * kIdBytes && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "00042.part" is part 42; 0 for any other name.
int partNumberOf(const std::string& name) {
  constexpr std::string_view suffix = ".part";
  // The length is compared first: compare() throws when its start position lies beyond the end of
  // the name.
  if (name.size() != 5 + suffix.size() || name.compare(5, suffix.size(), suffix) != 0) return 0;
  int n = 0;
  const auto [p, ec] = std::from_chars(name.data(), name.data() + 5, n);
  // from_chars stops at the first character it cannot use, so p must have passed all five:
  // "12a45.part" stops after 2 and gives 0. A minus sign is parsed, and then caught by n < 1.
  if (ec != std::errc() || p != name.data() + 5 || n < 1 || n > 10000) return 0;
  return n;
}

std::string partFileName(int number) {
  std::string digits = std::to_string(number);
  // The inverse of partNumberOf: 42 gets three zeros and becomes "00042.part". The min keeps the
  // subtraction from wrapping for a number of more than five digits.
  return std::string(5 - std::min<std::size_t>(5, digits.size()), '0') + digits + ".part";
}

// readRecord takes the fields in this same order, so a change here needs the matching change
// there.
std::string encodeRecord(const std::string& bucket, const std::string& key, const ObjectInfo& info,
                         SysSeconds initiated) {
  std::string out(kUploadMagic, sizeof kUploadMagic);
  putField(out, bucket);
  putField(out, key);
  putField(out, info.contentType);
  // The count goes before the pairs, so that the reader knows where the metadata stops and the
  // time begins.
  putField(out, std::to_string(info.meta.size()));
  for (const auto& [name, value] : info.meta) {
    putField(out, name);
    putField(out, value);
  }
  putField(out, std::to_string(initiated.time_since_epoch().count()));
  return out;
}

// Gives the start of 1970 when the file cannot be examined, so the caller sees no error.
SysSeconds fileTime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return SysSeconds{std::chrono::seconds{st.st_mtime}};
}

bool readRecord(const fs::path& path, std::string& bucket, std::string& key, ObjectInfo& info,
                SysSeconds& initiated) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxRecordBytes) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  const std::string data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::string_view in(data);
  // A file shorter than the tag gives a shorter view, which compares unequal. That is why the
  // prefix can be removed afterwards without a length check.
  if (in.substr(0, sizeof kUploadMagic) != std::string_view(kUploadMagic, sizeof kUploadMagic)) {
    return false;
  }
  in.remove_prefix(sizeof kUploadMagic);
  std::string count;
  if (!getField(in, bucket) || !getField(in, key) || !getField(in, info.contentType) ||
      !getField(in, count)) {
    return false;
  }
  std::size_t n = 0;
  const auto [p, err] = std::from_chars(count.data(), count.data() + count.size(), n);
  // The whole field must be a number: "3x" parses as 3 but stops short of the end and is refused.
  if (count.empty() || err != std::errc() || p != count.data() + count.size()) return false;
  // n serves only as the loop bound. A count larger than the pairs present ends at the first
  // getField that finds no field.
  for (std::size_t i = 0; i < n; ++i) {
    std::string name, value;
    if (!getField(in, name) || !getField(in, value)) return false;
    info.meta[name] = value;
  }
  if (in.empty()) {
    initiated = fileTime(path);
    return true;
  }
  std::string when;
  long long seconds = 0;
  if (!getField(in, when)) return false;
  const auto [q, bad] = std::from_chars(when.data(), when.data() + when.size(), seconds);
  if (when.empty() || bad != std::errc() || q != when.data() + when.size()) return false;
  initiated = SysSeconds{std::chrono::seconds{seconds}};
  // Bytes left over after the time mark the record as damaged.
  return in.empty();
}

bool readPartTail(const fs::path& path, std::uint64_t& size, Md5::Digest& md5) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char tail[kPartTail];
  const off_t total = ::lseek(fd, 0, SEEK_END);
  // The order of these tests matters: the size test, which also catches a failed lseek, keeps the
  // pread offset from going negative, and tail is examined only once it is full. For a file of 37
  // bytes the tail is read at offset 5 and its length field must say 5, so a file cut short or
  // grown is refused.
  const bool ok = total >= static_cast<off_t>(kPartTail) &&
                  ::pread(fd, tail, kPartTail, total - static_cast<off_t>(kPartTail)) ==
                      static_cast<ssize_t>(kPartTail) &&
                  std::memcmp(tail + 24, kPartMagic, sizeof kPartMagic) == 0 &&
                  getUint64(tail + 16) == static_cast<std::uint64_t>(total) - kPartTail;
  ::close(fd);
  if (!ok) return false;
  size = static_cast<std::uint64_t>(total) - kPartTail;
  std::memcpy(md5.data(), tail, md5.size());
  return true;
}

void skipping(const fs::path& path, const std::string& why) {
  std::cerr << "vok-emulator: skipping " << path.string() << ": " << why << "\n";
}

}  // namespace

MultipartUploads::MultipartUploads(std::optional<fs::path> dir, MemoryBudget* budget)
    : budget_(budget) {
  if (!dir) return;
  root_ = *dir / "uploads";
  fs::create_directories(*root_ / "tmp");
  load();
}

fs::path MultipartUploads::uploadDir(const std::string& id) const { return *root_ / id; }

fs::path MultipartUploads::partPath(const std::string& id, int number) const {
  return *root_ / id / partFileName(number);
}

fs::path MultipartUploads::tempPath() const { return *root_ / "tmp" / (randomHex(16) + ".tmp"); }

void MultipartUploads::load() {
  // Leftovers of writes and removals cut short by an earlier stop.
  for (const auto& entry : fs::directory_iterator(*root_ / "tmp")) {
    std::error_code ec;
    fs::remove_all(entry.path(), ec);
  }
  for (const auto& entry : fs::directory_iterator(*root_)) {
    const std::string id = entry.path().filename().string();
    if (id == "tmp") continue;
    std::error_code ec;
    if (!isUploadId(id) || !entry.is_directory(ec)) {
      skipping(entry.path(), "not an upload");
      continue;
    }
    try {
      Upload upload;
      if (!readRecord(entry.path() / "upload", upload.bucket, upload.key, upload.info,
                      upload.initiated)) {
        skipping(entry.path(), "its upload record is missing or damaged");
        continue;
      }
      for (const auto& file : fs::directory_iterator(entry.path())) {
        const std::string name = file.path().filename().string();
        if (name == "upload") continue;
        const int number = partNumberOf(name);
        Part part;
        if (number == 0 || !readPartTail(file.path(), part.size, part.md5)) {
          skipping(file.path(), "not a complete part");
          continue;
        }
        upload.parts[number] = part;
      }
      vok::MutexLock lock(mutex_);
      upload.order = nextOrder_++;
      uploads_.emplace(id, std::move(upload));
    } catch (const std::exception& e) {
      skipping(entry.path(), e.what());
    }
  }
}

std::string MultipartUploads::create(const std::string& bucket, const std::string& key,
                                     ObjectInfo info, SysSeconds initiated) {
  std::string id;
  if (!root_) {
    vok::MutexLock lock(mutex_);
    do id = randomHex(kIdBytes);
    while (uploads_.count(id) != 0);
    uploads_[id] = Upload{bucket, key, std::move(info), {}, initiated, nextOrder_++};
    return id;
  }
  // Making the directory claims the id, so one kept from an earlier run, even
  // a damaged one, is never handed out again.
  for (;;) {
    id = randomHex(kIdBytes);
    std::error_code ec;
    if (fs::create_directory(uploadDir(id), ec)) break;
    if (ec) throw std::runtime_error("cannot create " + uploadDir(id).string());
  }
  try {
    FileSink record(tempPath());
    record.seal(encodeRecord(bucket, key, info, initiated));
    record.moveTo(uploadDir(id) / "upload");
  } catch (const std::exception&) {
    removeFiles(id);
    throw;
  }
  vok::MutexLock lock(mutex_);
  uploads_[id] = Upload{bucket, key, std::move(info), {}, initiated, nextOrder_++};
  return id;
}

bool MultipartUploads::exists(const std::string& id, const std::string& bucket,
                              const std::string& key) const {
  vok::MutexLock lock(mutex_);
  const auto it = uploads_.find(id);
  return it != uploads_.end() && it->second.bucket == bucket && it->second.key == key;
}

std::unique_ptr<BodySink> MultipartUploads::newPartBody(std::uint64_t expectedSize) {
  if (!root_) return std::make_unique<BufferSink>(expectedSize, budget_);
  return std::make_unique<FileSink>(tempPath());
}

MultipartUploads::Outcome MultipartUploads::putPart(
    const std::string& id, const std::string& bucket, const std::string& key, int number,
    std::unique_ptr<BodySink> body, const Md5::Digest& md5,
    std::map<std::string, std::string> checksums, SysSeconds modified) {
  Part part;
  part.size = body->size();
  part.md5 = md5;
  part.checksums = std::move(checksums);
  part.modified = modified;
  FileSink* file = nullptr;
  if (root_) {
    file = static_cast<FileSink*>(body.get());
    std::string tail(reinterpret_cast<const char*>(md5.data()), md5.size());
    putUint64(tail, part.size);
    tail.append(kPartMagic, sizeof kPartMagic);
    // Not synced: a part is one of thousands, and a disk flush each would
    // make the emulator, not the client, the measure of an upload. The
    // object assembled from the parts is synced when it is stored; parts
    // still survive a restart of the process.
    file->seal(tail, false);
  } else {
    auto* sink = static_cast<BufferSink*>(body.get());
    if (sink->overBudget()) throw std::runtime_error("the part is over the memory limit");
    part.memory = sink->takeBody();
  }
  vok::MutexLock lock(mutex_);
  const auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) {
    return Outcome::NoSuchUpload;
  }
  if (file != nullptr) file->moveTo(partPath(id, number));
  it->second.parts[number] = std::move(part);
  return Outcome::Ok;
}

MultipartUploads::Outcome MultipartUploads::complete(const std::string& id,
                                                     const std::string& bucket,
                                                     const std::string& key,
                                                     const std::vector<CompletedPart>& list,
                                                     Assembled& out, std::uint64_t minPartSize) {
  vok::MutexLock lock(mutex_);
  const auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) {
    return Outcome::NoSuchUpload;
  }
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i].number <= list[i - 1].number) return Outcome::InvalidPartOrder;
  }
  for (const auto& wanted : list) {
    const auto part = it->second.parts.find(wanted.number);
    if (part == it->second.parts.end() || normalEtag(wanted.etag) != toHex(part->second.md5)) {
      return Outcome::InvalidPart;
    }
    for (const auto& [element, value] : wanted.checksums) {
      const ChecksumKind* kind = nullptr;
      for (const auto& k : checksumKinds()) {
        if (element == k.element) kind = &k;
      }
      const auto stored =
          kind ? part->second.checksums.find(kind->header) : part->second.checksums.end();
      if (stored == part->second.checksums.end() || stored->second != value) {
        return Outcome::InvalidPart;
      }
    }
  }
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    const Part& part = it->second.parts.at(list[i].number);
    if (part.size < minPartSize) {
      out.tooSmallNumber = list[i].number;
      out.tooSmallSize = part.size;
      out.tooSmallEtag = "\"" + toHex(part.md5) + "\"";
      return Outcome::EntityTooSmall;
    }
  }
  Md5 etag;
  out.parts.clear();
  for (const auto& wanted : list) {
    const Part& part = it->second.parts.at(wanted.number);
    etag.update(part.md5.data(), part.md5.size());
    if (part.memory) {
      out.parts.push_back(part.memory);
      continue;
    }
    const auto path = partPath(id, wanted.number);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    out.parts.push_back(std::make_shared<FileBody>(fd, part.size));
  }
  out.info = it->second.info;
  out.info.etag = "\"" + toHex(etag.finish()) + "-" + std::to_string(list.size()) + "\"";
  for (const auto& k : checksumKinds()) {
    // The checksum of the parts' checksums, as S3 gives a multipart object.
    Checksum composite(k.algorithm);
    bool all = !list.empty();
    for (const auto& wanted : list) {
      const auto& sums = it->second.parts.at(wanted.number).checksums;
      const auto found = sums.find(k.header);
      const auto raw = found == sums.end() ? std::nullopt : base64Decode(found->second);
      if (!raw) {
        all = false;
        break;
      }
      composite.update(raw->data(), raw->size());
    }
    if (all) {
      out.info.meta[k.header] = composite.finishBase64() + "-" + std::to_string(list.size());
    }
  }
  uploads_.erase(it);
  return Outcome::Ok;
}

std::optional<std::vector<MultipartUploads::PartSummary>> MultipartUploads::parts(
    const std::string& id, const std::string& bucket, const std::string& key) const {
  vok::MutexLock lock(mutex_);
  const auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) {
    return std::nullopt;
  }
  std::vector<PartSummary> out;
  out.reserve(it->second.parts.size());
  for (const auto& [number, part] : it->second.parts) {
    const SysSeconds modified =
        part.modified == SysSeconds{} ? it->second.initiated : part.modified;
    out.push_back({number, part.size, "\"" + toHex(part.md5) + "\"", modified, part.checksums});
  }
  return out;
}

void MultipartUploads::discard(const std::string& id) noexcept {
  // Touches files only. The upload must have left the map already, or later requests would find an
  // entry without its files.
  if (root_) removeFiles(id);
}

bool MultipartUploads::abort(const std::string& id, const std::string& bucket,
                             const std::string& key) {
  {
    vok::MutexLock lock(mutex_);
    const auto it = uploads_.find(id);
    if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) {
      return false;
    }
    uploads_.erase(it);
  }
  discard(id);
  return true;
}

std::vector<MultipartUploads::Summary> MultipartUploads::list(const std::string& bucket,
                                                              const std::string& prefix) const {
  struct Entry {
    const std::string* id;
    const Upload* upload;
  };
  std::vector<Summary> out;
  vok::MutexLock lock(mutex_);
  std::vector<Entry> picked;
  for (const auto& [id, upload] : uploads_) {
    if (upload.bucket == bucket && upload.key.compare(0, prefix.size(), prefix) == 0) {
      picked.push_back({&id, &upload});
    }
  }
  std::sort(picked.begin(), picked.end(), [](const Entry& a, const Entry& b) {
    if (a.upload->key != b.upload->key) return a.upload->key < b.upload->key;
    if (a.upload->initiated != b.upload->initiated)
      return a.upload->initiated < b.upload->initiated;
    return a.upload->order < b.upload->order;
  });
  out.reserve(picked.size());
  for (const auto& e : picked) out.push_back({e.upload->key, *e.id, e.upload->initiated});
  return out;
}

void MultipartUploads::removeFiles(const std::string& id) noexcept {
  // Moved aside first: a stop halfway through the removal must not leave an
  // upload that loads again with some of its parts missing.
  std::error_code ec;
  const fs::path gone = *root_ / "tmp" / (id + ".gone");
  fs::rename(uploadDir(id), gone, ec);
  // If the rename failed, the directory is removed where it stands. Errors are dropped, and what
  // stays behind in tmp is tried again by load at the next start.
  fs::remove_all(ec ? uploadDir(id) : gone, ec);
}

}  // namespace vok::emulator
