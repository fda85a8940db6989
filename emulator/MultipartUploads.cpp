#include "emulator/MultipartUploads.h"

#include <algorithm>
#include <cctype>

namespace vok::emulator {
namespace {

// Clients send ETags quoted or bare, in either letter case.
std::string normalEtag(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string MultipartUploads::create(const std::string& bucket, const std::string& key,
                                     ObjectInfo info) {
  std::string id = randomHex(16);
  std::lock_guard lock(mutex_);
  uploads_[id] = Upload{bucket, key, std::move(info), {}};
  return id;
}

bool MultipartUploads::exists(const std::string& id, const std::string& bucket,
                              const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(id);
  return it != uploads_.end() && it->second.bucket == bucket && it->second.key == key;
}

MultipartUploads::Outcome MultipartUploads::putPart(const std::string& id,
                                                    const std::string& bucket,
                                                    const std::string& key, int number,
                                                    Part part) {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) {
    return Outcome::NoSuchUpload;
  }
  it->second.parts[number] = std::move(part);
  return Outcome::Ok;
}

MultipartUploads::Outcome MultipartUploads::complete(const std::string& id,
                                                     const std::string& bucket,
                                                     const std::string& key,
                                                     const std::vector<CompletedPart>& list,
                                                     Assembled& out) {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) {
    return Outcome::NoSuchUpload;
  }
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i].number <= list[i - 1].number) return Outcome::InvalidPartOrder;
  }
  Md5 etag;
  out.parts.clear();
  for (const auto& wanted : list) {
    const auto part = it->second.parts.find(wanted.number);
    if (part == it->second.parts.end() ||
        normalEtag(wanted.etag) != toHex(part->second.md5)) {
      return Outcome::InvalidPart;
    }
    etag.update(part->second.md5.data(), part->second.md5.size());
    out.parts.push_back(part->second);
  }
  out.info = it->second.info;
  out.info.etag = "\"" + toHex(etag.finish()) + "-" + std::to_string(list.size()) + "\"";
  uploads_.erase(it);
  return Outcome::Ok;
}

bool MultipartUploads::abort(const std::string& id, const std::string& bucket,
                             const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) return false;
  uploads_.erase(it);
  return true;
}

}  // namespace vok::emulator
