#include "files/PartLoop.h"

#include <algorithm>
#include <cstdio>

#include "core/RetriedSend.h"
#include "platform/files/FileSystem.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace vok::files {
namespace {

std::string floatText(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

}  // namespace

PartLoop::PartLoop(UploadRun& run, const std::optional<VOKStringMap>& kept) : run_(run) {
  std::int32_t done = 0;
  if (kept) {
    for (;;) {
      const auto it = kept->find(std::to_string(done + 1));
      if (it == kept->end()) break;
      ++done;
      savedPart_[it->first] = it->second;
      partList_.emplace_back(it->first, it->second);
    }
  }
  number_ = done + 1;
  offset_ = static_cast<std::uint64_t>(done) * run_.partSize;
  requested_ = offset_;
}

void PartLoop::request(std::uint64_t offset) {
  run_.blocks->request(offset,
                       static_cast<std::size_t>(std::min(run_.partSize, run_.length - offset)));
  requested_ = offset + std::min(run_.partSize, run_.length - offset);
}

PartLoop::End PartLoop::run(VOKErrorPtr& error) {
  run_.blocks->reset();
  requested_ = offset_;
  while (offset_ < run_.length) {
    if (logging()) {
      VOKLog::LogD(std::to_string(static_cast<std::int32_t>(offset_)) + " " +
                   std::to_string(static_cast<std::int32_t>(run_.partSize)) + " " +
                   std::to_string(static_cast<unsigned long>(run_.length)));
    }
    // The blocks after this one are read and digested while it is on the
    // wire; the parts themselves go out one at a time.
    while (requested_ < run_.length && run_.blocks->pending() <= run_.partsAhead) {
      request(requested_);
    }
    const BlockReader::Block block = run_.blocks->take();
    if (block.error) {
      error = block.error;
      return End::failed;
    }
    const std::uint64_t size = std::min(run_.partSize, run_.length - offset_);
    if (block.bytes->size() != size) {
      error = uploadError(VOK_CLIENT_ERROR_FILE_CHANGED,
                          "the file " + run_.path + " became shorter while it was uploaded");
      return End::failed;
    }
    if (const End end = send(block, error); end != End::done) return end;
    offset_ += size;
  }
  totalBlockNum_ = static_cast<std::uint64_t>(number_ - 1);

  // Parts of a file that changed meanwhile would mix old and new bytes.
  const auto changed = [&](const std::optional<vok::platform::FileAttributes>& a) {
    return !a || a->size != run_.length ||
           a->modificationDate + " changed " + a->statusChangeDate != run_.modificationDate;
  };
  if (changed(run_.file->attributes()) ||
      changed(vok::platform::FileSystem::attributesOfItemAtPath(run_.path))) {
    error = uploadError(VOK_CLIENT_ERROR_FILE_CHANGED,
                        "the file " + run_.path + " changed while it was uploaded");
    return End::failed;
  }
  return End::done;
}

PartLoop::End PartLoop::send(const BlockReader::Block& block, VOKErrorPtr& error) {
  const VOKURLRequest request =
      partRequest(run_.handle, run_.target, run_.uploadId, number_, block.bytes, block.md5);
  VOKHTTPResponsePtr response;
  VOKBufferPtr body = vok::core::sendWithRetries(request, response, error);
  if (!response) {
    if (!error) error = uploadError(VOK_CLIENT_ERROR_BAD_REPLY, "no reply to a part");
    // An id that cannot be sent would fail the same way in every later run.
    return refusedBeforeSending(request, error) && !acceptedAny_ ? End::idUnusable : End::failed;
  }
  if (response->statusCode() >= HTTP_BAD_REQUEST) {
    error = VOKTool::buildErrorFromResponse(response, body);
    return isNoSuchUpload(error) && !acceptedAny_ ? End::idUnusable : End::failed;
  }
  const auto etag = response->valueForHTTPHeaderField("Etag");
  if (!etag || etag->empty()) {
    error = uploadError(VOK_CLIENT_ERROR_BAD_REPLY,
                        "the reply to part " + std::to_string(number_) + " holds no ETag");
    return End::failed;
  }
  error.reset();
  const std::string numberText = std::to_string(number_);
  savedPart_[numberText] = *etag;
  const float fraction =
      static_cast<float>(block.bytes->size() + offset_) / static_cast<float>(run_.length);
  if (run_.progress) run_.progress(fraction);
  if (logging()) VOKLog::LogD("progress:" + floatText(fraction));
  partList_.emplace_back(numberText, *etag);
  if (logging()) VOKLog::LogD("start" + numberText + ":" + *etag);
  ++number_;
  if (!run_.record->keepPart(savedPart_, numberText, *etag, error)) return End::failed;
  if (!acceptedAny_) {
    acceptedAny_ = true;
    // The upload in use works: the one initiated in case it did not can go.
    run_.abortSpare();
  }
  return End::done;
}

}  // namespace vok::files
