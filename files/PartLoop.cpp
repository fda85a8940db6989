#include "files/PartLoop.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/RetriedSend.h"
#include "platform/files/FileSystem.h"
#include "platform/http/HTTPClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace vok::files {
namespace {

// The largest float has 39 digits before the point and six after it, so 64 bytes are enough.
std::string floatText(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

// A part number of the record, when it is one of a file of `parts` parts.
std::optional<std::int32_t> partNumber(const std::string& text, std::uint64_t parts) {
  std::int32_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Only the plain form counts: "07" parses as 7, but the lookups by std::to_string() would not
  // find it.
  if (ec != std::errc() || end != text.data() + text.size() || number < 1 ||
      static_cast<std::uint64_t>(number) > parts || std::to_string(number) != text) {
    return std::nullopt;
  }
  return number;
}

// The reply to a part: its body kept (for an error document); with parts on
// the wire at once, a cancel or another part's failure stops it at its next
// piece.
class PartReply final : public vok::platform::BodySink {
 public:
  explicit PartReply(const TransferRun* run) : run_(run) {}
  bool takesBody(const VOKHTTPResponsePtr&, VOKErrorPtr&) override { return false; }
  VOKErrorPtr write(const std::uint8_t*, std::size_t) override { return nullptr; }
  VOKErrorPtr interruption() override {
    if (run_ == nullptr || !run_->stopped()) return nullptr;
    stopped_ = true;
    if (run_->cancelled())
      return uploadError(VOK_CLIENT_ERROR_CANCELLED, "the upload was cancelled");
    return uploadError(VOK_CLIENT_ERROR_CANCELLED, "stopped: another part of the upload failed");
  }
  bool stopped() const { return stopped_; }

 private:
  const TransferRun* const run_;
  bool stopped_ = false;
};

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
        acceptedBytes_ += sizeOf(*number);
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
  for (auto n = static_cast<std::uint64_t>(done) + 1; n <= parts; ++n) {
    missing_.push_back(static_cast<std::int32_t>(n));
  }
}

std::uint64_t PartLoop::offsetOf(std::int32_t number) const {
  return static_cast<std::uint64_t>(number - 1) * run_.partSize;
}

std::uint64_t PartLoop::sizeOf(std::int32_t number) const {
  return std::min(run_.partSize, run_.length - offsetOf(number));
}

PartLoop::End PartLoop::run(VOKErrorPtr& error) {
  run_.blocks->reset();
  const std::shared_ptr<TransferCancel> cancel = run_.cancel;
  TransferRun transfer({.inFlight = static_cast<int>(run_.partsInFlight), .cancel = cancel});
  transfer_ = &transfer;
  transfer.execute(*this);
  transfer_ = nullptr;
  {
    vok::MutexLock lock(mutex_);
    flights_.clear();
  }
  if (end_ != End::done) {
    // One failure stops every other part; the outcome is reported once.
    run_.blocks->reset();
    error = error_;
    return end_;
  }
  if (accepted_ < missing_.size()) {
    run_.blocks->reset();
    return End::cancelled;
  }
  totalBlockNum_ = (run_.length + run_.partSize - 1) / run_.partSize;
  return fileChanged(error) ? End::failed : End::done;
}

bool PartLoop::stop(End end, VOKErrorPtr error) {
  end_ = end;
  error_ = error;
  transfer_->fail(std::move(error));
  return false;
}

void PartLoop::readAhead(std::size_t upTo) {
  // Blocks are read just ahead of the senders: the parts in flight and one
  // more, so memory stays at about (in flight + 1) parts.
  while (nextToRead_ < missing_.size() && nextToRead_ <= upTo) {
    const std::int32_t number = missing_[nextToRead_++];
    run_.blocks->request({offsetOf(number), static_cast<std::size_t>(sizeOf(number))});
  }
}

TransferStep PartLoop::next() {
  if (nextToSend_ >= missing_.size()) return {};
  return {.kind = TransferStep::Kind::send,
          .index = static_cast<std::uint64_t>(missing_[nextToSend_++])};
}

PartLoop::Flight& PartLoop::flight(std::int32_t number) {
  vok::MutexLock lock(mutex_);
  auto& slot = flights_[number];
  if (!slot) slot = std::make_unique<Flight>();
  return *slot;
}

bool PartLoop::prepare(const TransferStep& step) {
  const auto number = static_cast<std::int32_t>(step.index);
  const bool inTurn = run_.partsInFlight <= 1;
  const auto logOffset = [&] {
    if (!logging()) return;
    VOKLog::LogD(std::to_string(static_cast<std::int32_t>(offsetOf(number))) + " " +
                 std::to_string(static_cast<std::int32_t>(run_.partSize)) + " " +
                 std::to_string(static_cast<unsigned long>(run_.length)));
  };
  if (inTurn) logOffset();
  // The blocks after this one are read and digested while it is on the wire.
  readAhead(nextToSend_ - 1 + run_.partsAhead);
  Flight& f = flight(number);
  f.block = run_.blocks->take();
  if (f.block.error) return stop(End::failed, f.block.error);
  if (f.block.bytes->size() != sizeOf(number)) {
    return stop(End::failed,
                uploadError(VOK_CLIENT_ERROR_FILE_CHANGED,
                            "the file " + run_.path + " became shorter while it was uploaded"));
  }
  if (!inTurn) logOffset();
  f.request = partRequest(run_.target, run_.uploadId, number, f.block.bytes, f.block.md5,
                          f.block.payloadHash);
  if (!inTurn) readAhead(nextToSend_ + run_.partsAhead);
  return true;
}

bool PartLoop::perform(const TransferStep& step) {
  Flight& f = flight(static_cast<std::int32_t>(step.index));
  // One part at a time, a part begun is sent whole even after a cancel.
  PartReply reply(run_.partsInFlight > 1 ? transfer_ : nullptr);
  f.body = vok::core::sendWithRetries(f.request, f.response, f.error, {}, &reply);
  return !reply.stopped();
}

bool PartLoop::finished(const TransferStep& step) {
  const auto number = static_cast<std::int32_t>(step.index);
  Flight& f = flight(number);
  if (!f.response) {
    VOKErrorPtr error =
        f.error ? f.error : uploadError(VOK_CLIENT_ERROR_BAD_REPLY, "no reply to a part");
    // An id that cannot be sent would fail the same way in every later run.
    const bool unusable = refusedBeforeSending(f.request, error) && !acceptedAny_;
    return stop(unusable ? End::idUnusable : End::failed, error);
  }
  if (f.response->statusCode() >= HTTP_BAD_REQUEST) {
    VOKErrorPtr error = VOKTool::buildErrorFromResponse(f.response, f.body);
    return stop(isNoSuchUpload(error) && !acceptedAny_ ? End::idUnusable : End::failed, error);
  }
  const auto etag = f.response->valueForHTTPHeaderField("Etag");
  if (!etag || etag->empty()) {
    return stop(End::failed,
                uploadError(VOK_CLIENT_ERROR_BAD_REPLY,
                            "the reply to part " + std::to_string(number) + " holds no ETag"));
  }
  VOKErrorPtr error;
  if (!accept(number, f.block, *etag, error)) return stop(End::failed, error);
  ++accepted_;
  vok::MutexLock lock(mutex_);
  flights_.erase(number);
  return true;
}

bool PartLoop::fileChanged(VOKErrorPtr& error) const {
  // Parts of a file that changed meanwhile would mix old and new bytes.
  const auto changed = [&](const std::optional<vok::platform::FileAttributes>& a) {
    return !a || a->size != run_.length ||
           a->modificationDate + " changed " + a->statusChangeDate != run_.modificationDate;
  };
  // The open file shows writes made in place; the path shows another file put there under the same
  // name.
  if (changed(run_.file->attributes()) ||
      changed(vok::platform::FileSystem::attributesOfItemAtPath(run_.path))) {
    error = uploadError(VOK_CLIENT_ERROR_FILE_CHANGED,
                        "the file " + run_.path + " changed while it was uploaded");
    return true;
  }
  return false;
}

bool PartLoop::accept(std::int32_t number, const BlockReader::Block& block, const std::string& etag,
                      VOKErrorPtr& error) {
  const std::uint64_t size = block.bytes->size();
  const std::string numberText = std::to_string(number);
  savedPart_[numberText] = etag;
  acceptedBytes_ += size;
  // One at a time, the parts before are exactly those accepted.
  const std::uint64_t done = run_.partsInFlight > 1 ? acceptedBytes_ : offsetOf(number) + size;
  const float fraction = static_cast<float>(done) / static_cast<float>(run_.length);
  // After a cancel the part is still kept, but no callback follows.
  if (run_.progress) {
    if (run_.cancel) {
      run_.cancel->pass([&] { run_.progress(fraction); });
    } else {
      run_.progress(fraction);
    }
  }
  if (logging()) VOKLog::LogD("progress:" + floatText(fraction));
  const auto at = std::lower_bound(
      partList_.begin(), partList_.end(), number,
      [](const VOKPart& p, std::int32_t n) { return std::stoi(p.partNumber()) < n; });
  partList_.emplace(at, numberText, etag);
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
