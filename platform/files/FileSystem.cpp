#include "platform/files/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <system_error>

#include "platform/files/DownloadFile.h"
#include "platform/files/FileReader.h"
#include "vok/VOKConstants.h"

namespace vok::platform {

VOKErrorPtr fileError(int code, const std::string& what, const std::string& path,
                      const std::string& reason) {
  const std::string because = reason.empty() ? std::generic_category().message(code) : reason;
  return std::make_shared<VOKError>(
      VOK_FILE_ERROR_DOMAIN, code,
      VOKStringMap{{ERROR_MESSAGE, what + ": " + because}, {"Path", path}});
}

std::string FileSystem::modificationDateText(const timespec& time) {
  std::tm utc{};
  const std::time_t seconds = time.tv_sec;
  char text[64];
  // gmtime_r fails when the year does not fit in an int; the raw seconds then stand in for the
  // date.
  if (::gmtime_r(&seconds, &utc) == nullptr) {
    std::snprintf(text, sizeof text, "@%lld.%09ld +0000", static_cast<long long>(time.tv_sec),
                  static_cast<long>(time.tv_nsec));
  } else {
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give 2026-12. Padding to nine
    // digits writes 5 ns as .000000005.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%09ld +0000",
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, static_cast<long>(time.tv_nsec));
  }
  return text;
}

std::optional<FileAttributes> FileSystem::attributesOfItemAtPath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  try {
    return FileAttributes{static_cast<std::uint64_t>(info.st_size),
                          modificationDateText(info.st_mtim), modificationDateText(info.st_ctim)};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

VOKBufferPtr FileSystem::readWholeFile(const std::string& path, VOKErrorPtr& error) {
  auto reader = FileReader::open(path, error);
  return reader ? reader->readAll(error) : nullptr;
}

bool FileSystem::writeAtomically(const VOKBuffer& data, const std::string& path,
                                 VOKErrorPtr& error) {
  auto file = DownloadFile::create(path, error, FileCalls::system());
  return file && file->append(data.data(), data.size(), error) && file->commit(error);
}

}  // namespace vok::platform
