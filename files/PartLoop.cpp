#include "files/PartLoop.h"

#include <algorithm>
#include <charconv>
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

// A part number of the record, when it is one of a file of `parts` parts.
std::optional<std::int32_t> partNumber(const std::string& text, std::uint64_t parts) {
  std::int32_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number < 1 ||
      static_cast<std::uint64_t>(number) > parts || std::to_string(number) != text) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

PartLoop::PartLoop(UploadRun& run, const std::optional<VOKStringMap>& kept) : run_(run) {
  const std::uint64_t parts = (run_.length + run_.partSize - 1) / run_.partSize;
  if (run_.partsInFlight > 1) {
    std::vector<bool> done(static_cast<std::size_t>(parts) + 1, false);
    if (kept) {
      for (const auto& [text, etag] : *kept) {
        const auto number = partNumber(text, parts);
        if (!number) continue;
        done[static_cast<std::size_t>(*number)] = true;
        savedPart_[text] = etag;
        acceptedBytes_ += std::min(
            run_.partSize, run_.length - static_cast<std::uint64_t>(*number - 1) * run_.partSize);
      }
    }
    for (std::uint64_t n = 1; n <= parts; ++n) {
      if (!done[static_cast<std::size_t>(n)]) missing_.push_back(static_cast<std::int32_t>(n));
    }
    for (std::uint64_t n = 1; n <= parts; ++n) {
      const auto it = savedPart_.find(std::to_string(n));
      if (it != savedPart_.end()) partList_.emplace_back(it->first, it->second);
    }
    return;
  }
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
  run_.blocks->request(
      {offset, static_cast<std::size_t>(std::min(run_.partSize, run_.length - offset))});
  requested_ = offset + std::min(run_.partSize, run_.length - offset);
}

PartLoop::End PartLoop::run(VOKErrorPtr& error) {
  run_.blocks->reset();
  const End end = run_.partsInFlight > 1 ? runInFlight(error) : runOneAtATime(error);
  if (end != End::done) return end;
  return fileChanged(error) ? End::failed : End::done;
}

bool PartLoop::fileChanged(VOKErrorPtr& error) const {
  // Parts of a file that changed meanwhile would mix old and new bytes.
  const auto changed = [&](const std::optional<vok::platform::FileAttributes>& a) {
    return !a || a->size != run_.length ||
           a->modificationDate + " changed " + a->statusChangeDate != run_.modificationDate;
  };
  if (changed(run_.file->attributes()) ||
      changed(vok::platform::FileSystem::attributesOfItemAtPath(run_.path))) {
    error = uploadError(VOK_CLIENT_ERROR_FILE_CHANGED,
                        "the file " + run_.path + " changed while it was uploaded");
    return true;
  }
  return false;
}

PartLoop::End PartLoop::runOneAtATime(VOKErrorPtr& error) {
  requested_ = offset_;
  while (offset_ < run_.length) {
    if (run_.cancel && run_.cancel->cancelled()) return End::cancelled;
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
  return End::done;
}

PartLoop::End PartLoop::send(const BlockReader::Block& block, VOKErrorPtr& error) {
  const VOKURLRequest request =
      partRequest(run_.target, run_.uploadId, number_, block.bytes, block.md5, block.payloadHash);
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
  const std::int32_t number = number_++;
  return accept(number, block, *etag, error) ? End::done : End::failed;
}

bool PartLoop::accept(std::int32_t number, const BlockReader::Block& block, const std::string& etag,
                      VOKErrorPtr& error) {
  const std::uint64_t size = block.bytes->size();
  const std::string numberText = std::to_string(number);
  savedPart_[numberText] = etag;
  acceptedBytes_ += size;
  // One at a time, the parts before are exactly those accepted.
  const std::uint64_t done = run_.partsInFlight > 1 ? acceptedBytes_ : offset_ + size;
  const float fraction = static_cast<float>(done) / static_cast<float>(run_.length);
  // After a cancel the part is still kept, but no callback follows.
  if (run_.progress && !(run_.cancel && run_.cancel->cancelled())) run_.progress(fraction);
  if (logging()) VOKLog::LogD("progress:" + floatText(fraction));
  if (run_.partsInFlight > 1) {
    const auto at = std::lower_bound(
        partList_.begin(), partList_.end(), number,
        [](const VOKPart& p, std::int32_t n) { return std::stoi(p.partNumber()) < n; });
    partList_.emplace(at, numberText, etag);
  } else {
    partList_.emplace_back(numberText, etag);
  }
  if (logging()) VOKLog::LogD("start" + numberText + ":" + etag);
  if (!run_.record->keepPart(savedPart_, numberText, etag, error)) return false;
  if (!acceptedAny_) {
    acceptedAny_ = true;
    // The upload in use works: the one initiated in case it did not can go.
    run_.abortSpare();
  }
  return true;
}

}  // namespace vok::files
