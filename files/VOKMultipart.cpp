#include "vok/VOKMultipart.h"

#include <algorithm>
#include <utility>

#include "core/LogText.h"
#include "core/ObjectKey.h"
#include "core/RetriedSend.h"
#include "files/Completion.h"
#include "files/InitiateReply.h"
#include "files/PartLoop.h"
#include "files/TransferCancel.h"
#include "files/UploadPreparation.h"
#include "files/UploadRecord.h"
#include "files/UploadRun.h"
#include "files/VOKMultipartImpl.h"
#include "objects/XmlText.h"
#include "platform/files/FileSystem.h"
#include "platform/loop/RunLoop.h"
#include "platform/store/StandardStore.h"
#include "platform/system/Env.h"
#include "platform/xml/VOKXMLParser.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKOperationQueue.h"

using vok::files::logging;
using vok::files::uploadError;

namespace {

// Helpers that read and digest blocks ahead of the parts on the wire: MD5
// runs at about 0.6 GB/s per core, so four keep up with any link here.
constexpr std::size_t kMaxBlockHelpers = 4;

// `error` with the word that accepted parts wait for the next run, when the
// record still holds some: a later run of the same file goes on from them.
// A file that changed keeps none that it could use.
VOKErrorPtr withResumeWord(VOKErrorPtr error, vok::files::UploadRecord& record) {
  if (error->domain() == VOK_CLIENT_ERROR_DOMAIN &&
      error->code() == VOK_CLIENT_ERROR_FILE_CHANGED) {
    return error;
  }
  VOKErrorPtr storeError;
  const auto kept = record.kept(storeError);
  if (storeError || !kept || kept->parts.empty()) return error;
  auto copy = std::make_shared<VOKError>(*error);
  VOKStringMap details = copy->details();
  details["Resume"] = "the parts sent are kept in " + record.storePath() +
                      ": the same upload of the same file goes on from them";
  copy->setDetails(std::move(details));
  return copy;
}

}  // namespace

// The constructor reads through the pointer at once, so a null object has to be turned away here.
std::shared_ptr<VOKMultipart> VOKMultipart::initWith(std::shared_ptr<VOKObject> object) {
  if (!object) return nullptr;
  return std::shared_ptr<VOKMultipart>(new VOKMultipart(std::move(object)));
}

VOKMultipart::VOKMultipart(std::shared_ptr<VOKObject> object)
    : VOKObject(object->bucket(), object->key()),
      impl_(std::make_unique<Impl>(locked(), std::move(object))) {
  setClient(impl_->object->client());
}

VOKMultipart::~VOKMultipart() = default;

// The path goes to StandardStore itself, not to one upload: a run gets its store from there when
// it prepares.
void VOKMultipart::setProgressStorePath(std::string path) {
  vok::platform::StandardStore::setPath(std::move(path));
}

std::optional<double> VOKMultipart::completionStallTimeout() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.completionStallTimeout; });
}

void VOKMultipart::setCompletionStallTimeout(std::optional<double> seconds) {
  impl_->update([&](Fields&, Impl::Own& o) { o.completionStallTimeout = seconds; });
}

std::optional<std::uint64_t> VOKMultipart::partSize() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.partSize; });
}

void VOKMultipart::setPartSize(std::optional<std::uint64_t> bytes) {
  impl_->update([&](Fields&, Impl::Own& o) { o.partSize = bytes; });
}

std::uint64_t VOKMultipart::defaultPartSize(VOKServiceProfile profile) {
  // S3-style stores refuse parts under 5 MiB but the last; their own tools
  // send 8 MiB.
  if (profile == VOKServiceProfile::S3) return 8ull << 20;
  return static_cast<std::uint64_t>(MULTIPART_UPLOAD_BLOCK_SIZE);
}

std::uint64_t VOKMultipart::partSizeFor(std::uint64_t length, std::uint64_t partSize) {
  const auto partsOf = [&](std::uint64_t size) { return length / size + (length % size != 0); };
  if (partSize == 0 || partsOf(partSize) <= kMaxParts) return partSize;
  const auto block = static_cast<std::uint64_t>(MULTIPART_UPLOAD_BLOCK_SIZE);
  const std::uint64_t least = partsOf(kMaxParts);
  return (least / block + (least % block != 0)) * block;
}

std::optional<int> VOKMultipart::partsInFlight() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.partsInFlight; });
}

void VOKMultipart::setPartsInFlight(std::optional<int> parts) {
  impl_->update([&](Fields&, Impl::Own& o) { o.partsInFlight = parts; });
}

void VOKMultipart::cancel() {
  auto cancel = impl_->update([](const Fields&, const Impl::Own& o) { return o.cancel; });
  if (cancel) cancel->cancel();
}

std::int32_t VOKMultipart::shouldProcess() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.shouldProcess; });
}
std::shared_ptr<VOKXMLParser> VOKMultipart::xml() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.xml; });
}
std::string VOKMultipart::uploadID() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.uploadID; });
}
void VOKMultipart::setUploadID(std::string v) {
  impl_->update([&](Fields&, Impl::Own& o) { o.uploadID = std::move(v); });
}
std::vector<VOKPart> VOKMultipart::partList() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.partList; });
}
VOKBufferPtr VOKMultipart::totalData() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.totalData; });
}
void VOKMultipart::setTotalData(VOKBufferPtr v) {
  impl_->update([&](Fields&, Impl::Own& o) { o.totalData = std::move(v); });
}
std::string VOKMultipart::pathHash() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.pathHash; });
}
std::string VOKMultipart::modificationDate() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.modificationDate; });
}
VOKStringMap VOKMultipart::savedPart() const {
  return impl_->update([](const Fields&, const Impl::Own& o) { return o.savedPart; });
}

// 64-bit FNV-1a: xor the byte, then multiply, wrapping modulo 2^64. The bytes must be unsigned, or
// those from 0x80 up would be sign-extended and hash differently. The decimal text is part of the
// record keys and the lock name, so another hash would no longer find progress already kept.
std::string VOKMultipart::hashOfPath(const std::string& path) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return std::to_string(hash);
}

std::optional<std::string> VOKMultipart::modificationDateOfPath(const std::string& path) {
  auto attributes = vok::platform::FileSystem::attributesOfItemAtPath(path);
  if (!attributes) return std::nullopt;
  return vok::files::dateText(*attributes);
}

// Zero stands both for an empty file and for one whose attributes cannot be read, so callers
// cannot tell the two apart here.
std::uint64_t VOKMultipart::getFileLength(const std::string& path) {
  auto attributes = vok::platform::FileSystem::attributesOfItemAtPath(path);
  return attributes ? attributes->size : 0;
}

VOKBufferPtr VOKMultipart::makeXML(const std::vector<VOKPart>& partList) {
  std::string text = "<CompleteMultipartUpload>\n";
  for (const auto& part : partList) {
    text += "<Part>\n<PartNumber>" + escapeXml(part.partNumber(), vok::objects::XmlEscape::markup) +
            "</PartNumber>\n<ETag>" + escapeXml(part.etag(), vok::objects::XmlEscape::markup) +
            "</ETag>\n</Part>\n";
  }
  text += "</CompleteMultipartUpload>";
  return VOKBuffer::make(text);
}

void VOKMultipart::uploadWithPath(std::string path, ProgressCallback progress,
                                  CompletionCallback callback) {
  const bool busy = impl_->update([&](Fields&, Impl::Own& o) {
    if (o.running) return true;
    o.running = true;
    o.opath = std::move(path);
    o.oprogressBlock = progress;
    o.oerrorCallback = callback;
    return false;
  });
  if (busy) {
    if (callback) {
      callback(false, uploadError(VOK_CLIENT_ERROR_BUSY,
                                  "this upload is already running: wait for its outcome"));
    }
    return;
  }
  auto self = std::static_pointer_cast<VOKMultipart>(shared_from_this());
  client()->queue()->addOperation([self = std::move(self)] { self->upload(); });
}

// A step returns false only after it has called finish, so stopping early still leaves the outcome
// settled. The last step calls finish itself.
void VOKMultipart::upload() {
  if (prepareUploadFromPath() && startUploadWithProgress()) completeUploadWithContentType();
  // Every send was blocking: nothing of the upload is pending on the loop.
  vok::platform::RunLoop::current().run();
}

void VOKMultipart::finish(VOKErrorPtr error) {
  if (impl_->reported) return;
  impl_->reported = true;
  // The file, the helper, the lock and any upload this run did not use go
  // before the outcome, so the callback may start the next upload at once.
  const std::shared_ptr<vok::files::TransferCancel> cancel =
      impl_->run ? impl_->run->cancel : nullptr;
  const bool cancelled = cancel && cancel->cancelled();
  if (error && !cancelled && impl_->run && impl_->run->record)
    error = withResumeWord(error, *impl_->run->record);
  if (impl_->run) impl_->run->abortSpare();
  impl_->run.reset();
  impl_->loop.reset();
  CompletionCallback callback = impl_->update([](Fields&, Impl::Own& o) {
    o.running = false;
    // The cancel stays: one that comes until the outcome has been called
    // still keeps it from starting, or waits for it.
    return o.oerrorCallback;
  });
  if (cancelled) return;
  if (error && logging()) VOKLog::LogD("upload failed: " + vok::core::errorLogText(error));
  if (!callback) return;
  const auto report = [&] {
    if (error) {
      callback(false, std::move(error));
    } else {
      callback(true, nullptr);
    }
  };
  if (cancel) {
    cancel->pass(report);
  } else {
    report();
  }
}

void VOKMultipart::publish() {
  const vok::files::PartLoop& loop = *impl_->loop;
  impl_->update([&](Fields&, Impl::Own& o) {
    o.savedPart = loop.savedPart();
    o.partList = loop.partList();
    o.totalBlockNum = loop.totalBlockNum();
  });
}

bool VOKMultipart::prepareUploadFromPath() {
  impl_->reported = false;
  impl_->loop.reset();
  // The object's fields at this moment, taken under its lock: the one place
  // every request of this run takes its bucket and key from.
  const Fields source = impl_->object->snapshot();
  Fields own;
  const Impl::Asked asked = impl_->beginRun(source, own);
  vok::files::UploadRun& run = *impl_->run;
  run.target = describeRequest(own);
  run.partSize = asked.partSize.value_or(defaultPartSize(run.target.client.serviceProfile));

  VOKErrorPtr error = vok::files::checkUploadSettings(run, source.key, asked.partsInFlight);
  if (!error && !(error = vok::files::openUploadFile(run))) {
    impl_->update([&](Fields&, Impl::Own& o) {
      o.pathHash = run.pathHash;
      o.modificationDate = run.modificationDate;
    });
    error = vok::files::lockUploadRecords(run, source.key, source.client->env()->store());
  }
  if (error) {
    finish(error);
    return false;
  }

  bool parsed = false;
  const auto issued = impl_->initiate(*this, parsed, error);
  if (!issued) {
    finish(error);
    return false;
  }
  if ((error = vok::files::chooseUploadId(run, *issued))) {
    finish(error);
    return false;
  }
  impl_->update([&](Fields&, Impl::Own& o) { o.uploadID = run.uploadId; });
  if (!run.record->start(run.uploadId, run.partSize, error)) {
    finish(error);
    return false;
  }
  if (logging()) {
    VOKLog::LogD("success :" + std::to_string(parsed ? 1 : 0));
    VOKLog::LogD("upload id :" + run.uploadId);
  }
  return true;
}

void VOKMultipart::didStartElement(VOKXMLParser& parser, const std::string& elementName,
                                   const std::string& namespaceURI,
                                   const std::string& qualifiedName,
                                   const VOKStringMap& attributes) {
  if (!impl_->reply) impl_->reply = std::make_unique<vok::files::InitiateReply>();
  impl_->reply->didStartElement(parser, elementName, namespaceURI, qualifiedName, attributes);
  impl_->update([&](Fields&, Impl::Own& o) { o.shouldProcess = impl_->reply->shouldProcess(); });
}

void VOKMultipart::foundCharacters(VOKXMLParser& parser, std::string_view text) {
  if (!impl_->reply) impl_->reply = std::make_unique<vok::files::InitiateReply>();
  impl_->reply->foundCharacters(parser, text);
}

void VOKMultipart::didEndElement(VOKXMLParser& parser, const std::string& elementName,
                                 const std::string& namespaceURI,
                                 const std::string& qualifiedName) {
  if (!impl_->reply) impl_->reply = std::make_unique<vok::files::InitiateReply>();
  impl_->reply->didEndElement(parser, elementName, namespaceURI, qualifiedName);
  impl_->update([&](Fields&, Impl::Own& o) { o.shouldProcess = impl_->reply->shouldProcess(); });
}

bool VOKMultipart::startUploadWithProgress() {
  if (!impl_->run || impl_->run->uploadId.empty()) {
    finish(uploadError(VOK_CLIENT_ERROR_INCOMPLETE, "the upload has not been initiated"));
    return false;
  }
  if (impl_->run->cancel->cancelled()) {
    finish(nullptr);
    return false;
  }
  vok::files::UploadRun& run = *impl_->run;
  VOKErrorPtr error;
  std::optional<VOKStringMap> kept;
  // Parts count only under the upload id they were sent for.
  if (run.resumed) kept = run.keptParts;
  run.partsAhead = 1;
  run.blocks = std::make_unique<vok::files::BlockReader>(
      *run.file, std::min(run.partsInFlight, kMaxBlockHelpers),
      vok::core::needsPayloadHash(run.target));
  impl_->loop = std::make_unique<vok::files::PartLoop>(run, kept);
  for (;;) {
    const auto end = impl_->loop->run(error);
    publish();
    if (end == vok::files::PartLoop::End::done) return true;
    if (end == vok::files::PartLoop::End::cancelled) {
      finish(nullptr);
      return false;
    }
    if (end == vok::files::PartLoop::End::idUnusable && goOnAfresh(error)) continue;
    // The service no longer knows the upload: its records must go, or
    // every later run would fail the same way.
    if (vok::files::isNoSuchUpload(error)) run.record->clear();
    finish(error);
    return false;
  }
}

bool VOKMultipart::goOnAfresh(VOKErrorPtr& error) {
  vok::files::UploadRun& run = *impl_->run;
  // No later run may reuse an id the service lost or that cannot be sent.
  run.record->clear();
  if (!vok::files::isNoSuchUpload(error)) run.abortUpload(run.uploadId);
  if (!run.resumed || !run.spareUploadId) return false;
  if (logging()) VOKLog::LogD("kept upload " + run.uploadId + " is gone: starting afresh");
  run.resumed = false;
  run.uploadId = std::move(*run.spareUploadId);
  run.spareUploadId.reset();
  impl_->update([&](Fields&, Impl::Own& o) { o.uploadID = run.uploadId; });
  VOKErrorPtr storeError;
  if (!run.record->start(run.uploadId, run.partSize, storeError)) {
    error = storeError;
    return false;
  }
  impl_->loop = std::make_unique<vok::files::PartLoop>(run, std::nullopt);
  return true;
}

void VOKMultipart::completeUploadWithContentType() {
  if (!impl_->run || !impl_->loop) {
    finish(uploadError(VOK_CLIENT_ERROR_INCOMPLETE, "the upload has sent no part step"));
    return;
  }
  if (impl_->run->cancel->cancelled()) {
    finish(nullptr);
    return;
  }
  VOKErrorPtr error;
  vok::files::completeUpload(*impl_->run, *impl_->loop, error);
  finish(error);
}
