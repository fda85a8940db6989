#include "vok/VOKFile.h"

#include "core/RequestTarget.h"
#include "platform/files/FileSystem.h"
#include "vok/VOKConstants.h"
#include "vok/VOKMultipart.h"

std::shared_ptr<VOKFile> VOKFile::initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                 std::string key) {
  return std::shared_ptr<VOKFile>(new VOKFile(std::move(bucket), std::move(key)));
}

void VOKFile::setPath(std::string path, std::string contentType) {
  updateFile([&](Fields& f, FileOwn& o) {
    o.path = std::move(path);
    f.contentType = std::move(contentType);
  });
}

std::string VOKFile::path() const {
  return updateFile([](const Fields&, const FileOwn& o) { return o.path; });
}

void VOKFile::setPath(std::string path) {
  updateFile([&](Fields&, FileOwn& o) { o.path = std::move(path); });
}

std::optional<double> VOKFile::completionStallTimeout() const {
  return updateFile([](const Fields&, const FileOwn& o) { return o.completionStallTimeout; });
}

void VOKFile::setCompletionStallTimeout(std::optional<double> seconds) {
  updateFile([&](Fields&, FileOwn& o) { o.completionStallTimeout = seconds; });
}

std::optional<std::uint64_t> VOKFile::partSize() const {
  return updateFile([](const Fields&, const FileOwn& o) { return o.partSize; });
}

void VOKFile::setPartSize(std::optional<std::uint64_t> bytes) {
  updateFile([&](Fields&, FileOwn& o) { o.partSize = bytes; });
}

std::optional<int> VOKFile::partsInFlight() const {
  return updateFile([](const Fields&, const FileOwn& o) { return o.partsInFlight; });
}

void VOKFile::setPartsInFlight(std::optional<int> parts) {
  updateFile([&](Fields&, FileOwn& o) { o.partsInFlight = parts; });
}

void VOKFile::downloadTo(const std::string& target, VOKErrorPtr& error) {
  VOKBufferPtr data = get(error);
  if (!data) return;
  vok::platform::FileSystem::writeAtomically(*data, target, error);
}

void VOKFile::downloadTo(const std::string& target, CompletionCallback done,
                         ProgressCallback progress) {
  getWithDataCallback(
      [target, done = std::move(done)](const VOKBufferPtr& data, VOKErrorPtr error) {
        if (data) {
          VOKErrorPtr writeError;
          if (!vok::platform::FileSystem::writeAtomically(*data, target, writeError)) {
            error = std::move(writeError);
          }
        } else if (!error) {
          // Neither bytes nor an error: nothing was written, which is no success.
          error = vok::core::makeClientError(VOK_CLIENT_ERROR_BAD_REPLY,
                                             "the download gave no bytes and no error");
        }
        if (!done) return;
        if (error) {
          done(false, std::move(error));
        } else {
          done(true, nullptr);
        }
      },
      [progress = std::move(progress)](float fraction) {
        if (progress) progress(fraction);
      });
}

void VOKFile::upload(VOKErrorPtr& error) {
  error = nullptr;
  VOKBufferPtr data = vok::platform::FileSystem::readWholeFile(path(), error);
  if (error) return;
  setData(std::move(data), contentType().value_or(""));
  VOKData::upload(error);
}

void VOKFile::uploadWithUploadCallback(CompletionCallback done, ProgressCallback progress) {
  VOKErrorPtr error;
  VOKBufferPtr data = vok::platform::FileSystem::readWholeFile(path(), error);
  if (error) {
    // The one report made on the calling thread: nothing was queued.
    if (done) done(false, error);
    if (progress) progress(0.0f);
    return;
  }
  setData(std::move(data), contentType().value_or(""));
  VOKData::uploadWithUploadCallback(std::move(done), std::move(progress));
}

void VOKFile::resumableUploadWithCallback(CompletionCallback done, ProgressCallback progress) {
  auto upload = VOKMultipart::initWith(shared_from_this());
  upload->setCompletionStallTimeout(completionStallTimeout());
  upload->setPartSize(partSize());
  upload->setPartsInFlight(partsInFlight());
  upload->uploadWithPath(path(), std::move(progress), std::move(done));
}
