#include "vok/VOKFile.h"

#include <utility>

#include "core/DriverOutcome.h"
#include "core/ObjectKey.h"
#include "core/ObjectRequest.h"
#include "core/RequestTarget.h"
#include "core/RetriedSend.h"
#include "files/FileDownload.h"
#include "files/RangedDownload.h"
#include "files/ResumableDownload.h"
#include "files/TransferCancel.h"
#include "files/VOKFileImpl.h"
#include "objects/UploadHeaders.h"
#include "platform/files/FileBodySource.h"
#include "platform/files/FileSystem.h"
#include "platform/http/VOKURLConnection.h"
#include "platform/loop/RunLoop.h"
#include "platform/system/Env.h"
#include "vok/VOKConstants.h"
#include "vok/VOKHTTPRequest.h"
#include "vok/VOKLog.h"
#include "vok/VOKMultipart.h"

namespace {

bool logging() { return isEnableLog.load(std::memory_order_relaxed); }

}  // namespace

// The handle has to be owned by a shared_ptr from the start, because resumableUploadWithCallback
// calls shared_from_this().
std::shared_ptr<VOKFile> VOKFile::initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                 std::string key) {
  return std::shared_ptr<VOKFile>(new VOKFile(std::move(bucket), std::move(key)));
}

VOKFile::VOKFile(std::shared_ptr<VOKBucket> bucket, std::string key)
    : VOKData(std::move(bucket), std::move(key)), impl_(std::make_unique<Impl>(locked())) {}

VOKFile::~VOKFile() = default;

void VOKFile::setPath(std::string path, std::string contentType) {
  impl_->update([&](Fields& f, Impl::Own& o) {
    o.path = std::move(path);
    f.contentType = std::move(contentType);
  });
}

std::string VOKFile::path() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.path; });
}

void VOKFile::setPath(std::string path) {
  impl_->update([&](Fields&, Impl::Own& o) { o.path = std::move(path); });
}

std::optional<double> VOKFile::completionStallTimeout() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.completionStallTimeout; });
}

void VOKFile::setCompletionStallTimeout(std::optional<double> seconds) {
  impl_->update([&](Fields&, Impl::Own& o) { o.completionStallTimeout = seconds; });
}

std::optional<std::uint64_t> VOKFile::partSize() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.partSize; });
}

void VOKFile::setPartSize(std::optional<std::uint64_t> bytes) {
  impl_->update([&](Fields&, Impl::Own& o) { o.partSize = bytes; });
}

std::optional<int> VOKFile::partsInFlight() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.partsInFlight; });
}

void VOKFile::setPartsInFlight(std::optional<int> parts) {
  impl_->update([&](Fields&, Impl::Own& o) { o.partsInFlight = parts; });
}

std::optional<int> VOKFile::rangesInFlight() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.rangesInFlight; });
}

void VOKFile::setRangesInFlight(std::optional<int> ranges) {
  impl_->update([&](Fields&, Impl::Own& o) { o.rangesInFlight = ranges; });
}

bool VOKFile::verifyDownload() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.verifyDownload; });
}

void VOKFile::setVerifyDownload(bool verify) {
  impl_->update([&](Fields&, Impl::Own& o) { o.verifyDownload = verify; });
}

namespace {

// The setting's error, before anything is sent.
VOKErrorPtr checkRanges(int ranges) {
  // Both ends are allowed. 0 and negative numbers are refused like too large ones, so the range
  // code can rely on at least one range.
  if (ranges >= 1 && ranges <= VOKFile::kMaxRangesInFlight) return nullptr;
  return vok::core::makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                                    "ranges in flight must be from 1 to " +
                                        std::to_string(VOKFile::kMaxRangesInFlight) + ", not " +
                                        std::to_string(ranges));
}

// The signed GET of one range of `object` (of all of it for nullptr), for
// the downloads in ranges.
std::function<VOKURLRequest(const VOKRange*)> rangeRequests(
    const vok::core::ObjectRequest& object) {
  // Described once: every range goes to the same bucket and host, whatever
  // the handles' settings become meanwhile.
  return [object](const VOKRange* range) {
    return vok::core::buildRequest(
        object, {.method = "GET",
                 .range = range != nullptr ? std::make_shared<const VOKRange>(*range) : nullptr});
  };
}

}  // namespace

bool VOKFile::Impl::downloadInRanges(const VOKFile& file, const State& state,
                                     const std::string& target, int ranges,
                                     ProgressCallback progress, ReplyHeadCallback head,
                                     VOKErrorPtr& error,
                                     const std::shared_ptr<vok::files::TransferCancel>& cancel) {
  if (ranges == 1 || state.isRange) return false;
  vok::files::RangedDownloadSettings settings{
      .target = target,
      .ranges = ranges,
      .request = rangeRequests(file.describeRequest(state.object)),
      .progress = std::move(progress),
      .head = std::move(head),
      .cancel = cancel,
      .env = state.object.client->env()};
  error = vok::files::runRangedDownload(settings);
  return true;
}

// The range goes in only when the state says one is selected; otherwise the GET asks for the whole
// object, whatever object.range holds.
VOKURLRequest VOKFile::downloadRequest(const State& state) const {
  return vok::core::buildRequest(
      describeRequest(state.object),
      {.method = "GET", .range = state.isRange ? state.object.range : nullptr});
}

void VOKFile::downloadTo(const std::string& target, VOKErrorPtr& error, ReplyHeadCallback head) {
  error = nullptr;
  // As get() does it: the range when one is selected, one snapshot, the same
  // debug lines.
  const State state = this->state();
  const int ranges = rangesInFlight().value_or(1);
  if ((error = checkRanges(ranges))) return;
  if (Impl::downloadInRanges(*this, state, target, ranges, nullptr, head, error)) return;
  const VOKURLRequest request = downloadRequest(state);
  if ((error = request.refusal())) return;
  if (!state.isRange && logging()) {
    VOKLog::LogD("My get_allheaderField:" + VOKLog::describeHeaders(request.allHTTPHeaderFields()));
  }
  error = vok::files::runFileDownload(request, target, std::move(head), state.object.client->env());
}

void VOKFile::downloadTo(const std::string& target, CompletionCallback done,
                         ProgressCallback progress, ReplyHeadCallback head) {
  const int ranges = rangesInFlight().value_or(1);
  if (ranges != 1) {
    auto cancel = Impl::queuedCancel(*this);
    // Checked and run on the worker, like any queued download's outcome.
    enqueue([target, ranges, cancel, done = std::move(done), progress = std::move(progress),
             head = std::move(head)](VOKData& self) {
      auto& file = static_cast<VOKFile&>(self);
      VOKErrorPtr error = checkRanges(ranges);
      const State state = file.state();
      if (!error &&
          !Impl::downloadInRanges(file, state, target, ranges, progress, head, error, cancel)) {
        // A selected range is one GET, as with a single range in flight.
        const VOKURLRequest request = file.downloadRequest(state);
        error = request.refusal();
        if (!error) {
          error = vok::files::runFileDownload(request, target, head, state.object.client->env());
        }
      }
      Impl::report(*cancel, std::move(error), done, progress);
    });
    return;
  }
  auto download =
      std::make_shared<vok::files::FileDownload>(target, std::move(head), client()->env());
  // The file is put in place on the worker, before the outcome; a failed or
  // cancelled download drops it, and the target stays as it was.
  Impl::queueStreamedGet(
      *this,
      [download](std::span<const std::uint8_t> chunk) {
        return download->write(chunk.data(), chunk.size());
      },
      [download, done = std::move(done)](bool ok, VOKErrorPtr error) {
        if (ok) {
          error = download->finish();
          ok = !error;
        }
        if (done) done(ok, std::move(error));
      },
      std::move(progress), nullptr, download);
}

void VOKFile::downloadWithBodyCallback(BodyChunkCallback body, CompletionCallback done,
                                       ProgressCallback progress, ReplyHeadCallback head) {
  Impl::queueStreamedGet(*this, std::move(body), std::move(done), std::move(progress),
                         std::move(head), nullptr);
}

void VOKFile::Impl::queueStreamedGet(VOKFile& owner, BodyChunkCallback body,
                                     CompletionCallback done, ProgressCallback progress,
                                     ReplyHeadCallback head,
                                     const std::shared_ptr<vok::files::FileDownload>& download) {
  if (download) {
    head = [download](const VOKHTTPResponsePtr& reply) {
      VOKErrorPtr ignored;
      download->takesBody(reply, ignored);
    };
  }
  owner.enqueue([body = std::move(body), done = std::move(done), progress = std::move(progress),
                 head = std::move(head)](VOKData& self) {
    auto& file = static_cast<VOKFile&>(self);
    const State state = file.state();
    auto driver = VOKHTTPRequest::initWithCallback(done);
    driver->setGetProgress(progress);
    driver->setReplyHead(head);
    // Without one the body would be kept whole; an empty sink drops it.
    driver->setBodyChunk(
        body ? body : [](std::span<const std::uint8_t>) -> VOKErrorPtr { return nullptr; });
    if (vok::core::startDriver(driver, file.downloadRequest(state))) {
      file.setConnection(driver->connection());
    }
    VOKLog::LogD("come out");
    vok::platform::RunLoop::current().run();
  });
}

VOKURLRequest VOKFile::fileUploadRequest(const Fields& fields, const VOKBodySourcePtr& body,
                                         const std::string& md5,
                                         const std::string& payloadHash) const {
  VOKURLRequest request =
      vok::core::buildRequest(describeRequest(fields),
                              {.method = HTTP_HEADER_FIELD_METHOD_PUT,
                               .md5 = md5,
                               .contentType = fields.contentType.value_or(""),
                               .serviceHeaders = vok::objects::uploadHeaders(fields.metaDictionary),
                               .payloadHash = payloadHash});
  if (request.refusal()) return request;
  request.setValue(std::to_string(static_cast<unsigned long>(body->size())),
                   HTTP_HEADER_FIELD_CONTENT_LENGTH);
  request.setHTTPBodySource(body);
  return request;
}

void VOKFile::upload(VOKErrorPtr& error) {
  error = nullptr;
  // Read twice, never held whole: once for the Content-Md5 (and V4 payload
  // hash), once as it is sent.
  auto body = vok::platform::FileBodySource::open(path(), error);
  if (error) return;
  const Fields fields = snapshot();
  // A key that would be refused is refused before the file is read.
  if ((error = vok::core::checkObjectKey(fields.key))) return;
  const auto digests = body->digests(vok::core::needsPayloadHash(describeRequest(fields)), error);
  if (error) return;
  const VOKURLRequest request = fileUploadRequest(fields, body, digests->md5, digests->sha256);
  if ((error = request.refusal())) return;
  if (logging()) {
    VOKLog::LogD("request header :" + VOKLog::describeHeaders(request.allHTTPHeaderFields()));
  }
  VOKHTTPResponsePtr response;
  vok::core::sendWithRetries(request, response, error);
}

void VOKFile::uploadWithUploadCallback(CompletionCallback done, ProgressCallback progress) {
  VOKErrorPtr error;
  auto body = vok::platform::FileBodySource::open(path(), error);
  if (error) {
    // The one report made on the calling thread: nothing was queued.
    if (done) done(false, error);
    if (progress) progress(0.0f);
    return;
  }
  enqueue([body = std::move(body), done = std::move(done),
           progress = std::move(progress)](VOKData& self) {
    auto& file = static_cast<VOKFile&>(self);
    const Fields fields = file.snapshot();
    auto driver = VOKHTTPRequest::initWithUploadProgress(progress, done);
    VOKErrorPtr refusal = vok::core::checkObjectKey(fields.key);
    std::optional<vok::platform::FileBodySource::Digests> digests;
    if (!refusal) {
      digests = body->digests(vok::core::needsPayloadHash(file.describeRequest(fields)), refusal);
    }
    if (refusal) {
      vok::core::failDriver(*driver, refusal);
      return;
    }
    vok::core::runQueuedUpload(driver,
                               file.fileUploadRequest(fields, body, digests->md5, digests->sha256),
                               [&file](std::shared_ptr<VOKURLConnection> connection) {
                                 file.setConnection(std::move(connection));
                               });
  });
}

void VOKFile::resumableUploadWithCallback(CompletionCallback done, ProgressCallback progress) {
  auto upload = VOKMultipart::initWith(shared_from_this());
  upload->setCompletionStallTimeout(completionStallTimeout());
  upload->setPartSize(partSize());
  upload->setPartsInFlight(partsInFlight());
  // Weak: the queued upload holds itself, and it holds this handle.
  impl_->update([&](Fields&, Impl::Own& o) { o.upload = upload; });
  upload->uploadWithPath(path(), std::move(progress), std::move(done));
}

void VOKFile::cancel() {
  VOKData::cancel();
  const auto [upload, download] = impl_->update([](const Fields&, const Impl::Own& o) {
    return std::pair(o.upload.lock(), o.download.lock());
  });
  // The connection just marked may be the download's: a call of it still
  // running ends before this returns.
  if (download && download->cancelled()) download->settle();
  if (upload) upload->cancel();
}

std::shared_ptr<vok::files::TransferCancel> VOKFile::Impl::queuedCancel(VOKFile& file) {
  auto mark = VOKURLConnection::initWithRequest(VOKURLRequest(), nullptr, false);
  auto cancel =
      std::make_shared<vok::files::TransferCancel>([mark] { return mark->isCancelled(); });
  file.impl_->update([&](Fields&, Own& o) { o.download = cancel; });
  file.setConnection(mark);
  return cancel;
}

void VOKFile::Impl::report(vok::files::TransferCancel& cancel, VOKErrorPtr error,
                           const CompletionCallback& done, const ProgressCallback& progress) {
  const bool ok = !error;
  // Each through the gate: a cancel from inside the last progress stops the
  // outcome too.
  if (ok && progress) cancel.pass([&] { progress(1.0f); });
  if (done) cancel.pass([&] { done(ok, std::move(error)); });
}

VOKErrorPtr VOKFile::Impl::resumableDownload(
    const VOKFile& file, const State& state, const std::string& target, int ranges,
    ProgressCallback progress, ResumeCallback resumed, ReplyHeadCallback head,
    const std::shared_ptr<vok::files::TransferCancel>& cancel) {
  // One description for the record and every range's request.
  const vok::core::ObjectRequest object = file.describeRequest(state.object);
  const bool s3 = object.client.serviceProfile == VOKServiceProfile::S3;
  vok::files::ResumableDownloadSettings settings{
      .target = target,
      .ranges = ranges,
      .bucket = object.bucket.bucketName,
      .key = object.key,
      .metaMd5Header = s3 ? "x-amz-meta-md5" : "x-vok-meta-md5",
      .verify = file.verifyDownload(),
      .request = rangeRequests(object),
      .progress = std::move(progress),
      .resumed = std::move(resumed),
      .head = std::move(head),
      .cancel = cancel,
      .env = object.client.env};
  return vok::files::runResumableDownload(settings);
}

void VOKFile::resumableDownloadTo(const std::string& target, VOKErrorPtr& error) {
  error = nullptr;
  const State state = this->state();
  if (state.isRange) return downloadTo(target, error);
  const int ranges = rangesInFlight().value_or(1);
  if ((error = checkRanges(ranges))) return;
  error = Impl::resumableDownload(*this, state, target, ranges, nullptr, nullptr, nullptr, nullptr);
}

void VOKFile::resumableDownloadTo(const std::string& target, CompletionCallback done,
                                  ProgressCallback progress, ResumeCallback resumed,
                                  ReplyHeadCallback head) {
  if (isRange()) return downloadTo(target, std::move(done), std::move(progress), std::move(head));
  auto cancel = Impl::queuedCancel(*this);
  const int ranges = rangesInFlight().value_or(1);
  enqueue([target, ranges, cancel, done = std::move(done), progress = std::move(progress),
           resumed = std::move(resumed), head = std::move(head)](VOKData& self) {
    auto& file = static_cast<VOKFile&>(self);
    const State state = file.state();
    VOKErrorPtr error = checkRanges(ranges);
    if (!error) {
      error = Impl::resumableDownload(file, state, target, ranges, progress, resumed, head, cancel);
    }
    Impl::report(*cancel, std::move(error), done, progress);
  });
}
