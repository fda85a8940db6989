#include "vok/VOKMultipart.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <system_error>

#include "core/LogText.h"
#include "core/ObjectKey.h"
#include "core/ObjectRequest.h"
#include "core/RequestTarget.h"
#include "core/RetriedSend.h"
#include "files/UploadTiming.h"
#include "objects/UploadHeaders.h"
#include "platform/files/FileReader.h"
#include "platform/files/FileSystem.h"
#include "platform/loop/RunLoop.h"
#include "platform/store/KeyValueStore.h"
#include "platform/xml/VOKXMLParser.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKOperationQueue.h"
#include "vok/VOKTool.h"

namespace {

bool logging() { return isEnableLog.load(std::memory_order_relaxed); }

VOKErrorPtr clientError(std::int64_t code, std::string message) {
  return vok::core::makeClientError(code, std::move(message));
}

std::string escapeXML(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string floatText(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

bool isNoSuchUpload(const VOKErrorPtr& error) {
  if (!error || error->domain() != VOK_SERVICE_ERROR_DOMAIN) return false;
  // The error document's own element name.
  const auto it = error->details().find("Code");
  return it != error->details().end() && it->second == "NoSuchUpload";
}

}  // namespace

struct VOKMultipart::Resources {
  std::unique_ptr<vok::platform::FileReader> reader;
  std::shared_ptr<vok::platform::KeyValueStore> store;
};

std::shared_ptr<VOKMultipart> VOKMultipart::initWith(std::shared_ptr<VOKObject> object) {
  if (!object) return nullptr;
  return std::shared_ptr<VOKMultipart>(new VOKMultipart(std::move(object)));
}

VOKMultipart::VOKMultipart(std::shared_ptr<VOKObject> object)
    : VOKObject(object->bucket(), object->key()),
      object_(std::move(object)),
      resources_(std::make_unique<Resources>()) {
  setClient(object_->client());
}

VOKMultipart::~VOKMultipart() = default;

void VOKMultipart::setProgressStorePath(std::string path) {
  vok::platform::KeyValueStore::setStandardPath(std::move(path));
}

std::optional<double> VOKMultipart::completionStallTimeout() const {
  return update([this](const Fields&) { return completionStallTimeout_; });
}

void VOKMultipart::setCompletionStallTimeout(std::optional<double> seconds) {
  update([&](Fields&) { completionStallTimeout_ = seconds; });
}

std::string VOKMultipart::hashOfPath(const std::string& path) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return std::to_string(hash);
}

namespace {

// The modification time, and the status change time that no call can set
// back: a file replaced by another of the same modification time must not
// resume the other's parts.
std::string dateText(const vok::platform::FileAttributes& attributes) {
  return attributes.modificationDate + " changed " + attributes.statusChangeDate;
}

}  // namespace

std::optional<std::string> VOKMultipart::modificationDateOfPath(const std::string& path) {
  auto attributes = vok::platform::FileSystem::attributesOfItemAtPath(path);
  if (!attributes) return std::nullopt;
  return dateText(*attributes);
}

std::uint64_t VOKMultipart::getFileLength(const std::string& path) {
  auto attributes = vok::platform::FileSystem::attributesOfItemAtPath(path);
  return attributes ? attributes->size : 0;
}

std::string VOKMultipart::bucketName() const {
  const auto bucket = this->bucket();
  return bucket ? bucket->bucketName() : std::string();
}

std::string VOKMultipart::progressSuffix() const { return key() + pathHash_ + modificationDate_; }

VOKBufferPtr VOKMultipart::makeXML(const std::vector<VOKPart>& partList) {
  std::string text = "<CompleteMultipartUpload>\n";
  for (const auto& part : partList) {
    text += "<Part>\n<PartNumber>" + escapeXML(part.partNumber()) + "</PartNumber>\n<ETag>" +
            escapeXML(part.etag()) + "</ETag>\n</Part>\n";
  }
  text += "</CompleteMultipartUpload>";
  return VOKBuffer::make(text);
}

void VOKMultipart::uploadWithPath(std::string path, ProgressCallback progress,
                                  CompletionCallback callback) {
  opath_ = std::move(path);
  oprogressBlock_ = std::move(progress);
  oerrorCallback_ = std::move(callback);
  auto self = std::static_pointer_cast<VOKMultipart>(shared_from_this());
  client()->queue()->addOperation([self = std::move(self)] { self->upload(); });
}

void VOKMultipart::upload() {
  if (prepareUploadFromPath() && startUploadWithProgress()) completeUploadWithContentType();
  // Every send was blocking: nothing of the upload is pending on the loop.
  vok::platform::RunLoop::current().run();
  // The file stays open, and its blocks held, no longer than the upload.
  resources_->reader.reset();
  blocks_[0].reset();
  blocks_[1].reset();
}

void VOKMultipart::fail(VOKErrorPtr error) {
  if (reported_) return;
  reported_ = true;
  if (logging()) VOKLog::LogD("upload failed: " + vok::core::errorLogText(error));
  if (oerrorCallback_) oerrorCallback_(false, std::move(error));
}

void VOKMultipart::succeed() {
  if (reported_) return;
  reported_ = true;
  if (oerrorCallback_) oerrorCallback_(true, nullptr);
}

bool VOKMultipart::prepareUploadFromPath() {
  // The object's own fields at this moment, taken under its lock.
  const Fields source = object_->snapshot();
  update([&](Fields& f) {
    f.contentType = source.contentType;
    f.metaDictionary = source.metaDictionary;
  });
  if (VOKErrorPtr bad = vok::core::checkObjectKey(source.key)) {
    fail(bad);
    return false;
  }

  // A file that is missing or cannot be read would upload an empty object.
  VOKErrorPtr error;
  resources_->reader = vok::platform::FileReader::open(opath_, error);
  if (!resources_->reader) {
    fail(error);
    return false;
  }
  const auto attributes = resources_->reader->attributes();
  if (!attributes) {
    fail(vok::platform::fileError(EIO, "cannot examine " + opath_, opath_));
    return false;
  }
  modificationDate_ = dateText(*attributes);
  fileLength_ = attributes->size;
  savedPart_.clear();
  pathHash_ = hashOfPath(opath_);
  partList_.clear();
  shouldProcess_ = 0;
  uploadIdText_.clear();
  issuedUploadId_.reset();

  // The store must work before anything is sent: progress that cannot be
  // kept is an upload that cannot resume.
  resources_->store = vok::platform::KeyValueStore::standardUserDefaults();
  if (!resources_->store->synchronize(error)) {
    fail(error);
    return false;
  }

  const VOKURLRequest request = vok::core::buildRequest(
      describeRequest(source).withQuery(vok::core::RequestQuery().subResource("uploads")),
      {.method = "POST",
       .contentType = source.contentType.value_or(""),
       .serviceHeaders = vok::objects::uploadHeaders(source.metaDictionary)});
  VOKHTTPResponsePtr response;
  VOKBufferPtr body = vok::core::sendWithRetries(request, response, error);
  if (error) {
    fail(error);
    return false;
  }

  xml_ = VOKXMLParser::initWithData(body ? body : VOKBuffer::make());
  xml_->setDelegate(this);
  bool parsed = false;
  try {
    parsed = xml_->parse();
  } catch (const std::exception& e) {
    fail(clientError(VOK_CLIENT_ERROR_BAD_REPLY,
                     std::string("reading the initiate reply failed: ") + e.what()));
    return false;
  }
  xml_->setDelegate(nullptr);
  if (!issuedUploadId_ || issuedUploadId_->empty()) {
    fail(clientError(VOK_CLIENT_ERROR_BAD_REPLY, "the initiate reply holds no UploadId"));
    return false;
  }
  adoptUploadId(*issuedUploadId_);
  if (logging()) {
    VOKLog::LogD("success :" + std::to_string(parsed ? 1 : 0));
    VOKLog::LogD("upload id :" + uploadID_);
  }
  if (storeError_) {
    fail(storeError_);
    return false;
  }
  return true;
}

void VOKMultipart::didStartElement(VOKXMLParser&, const std::string& elementName,
                                   const std::string&, const std::string&, const VOKStringMap&) {
  if (elementName == "UploadId") {
    shouldProcess_ = 1;
    uploadIdText_.clear();
  }
}

void VOKMultipart::foundCharacters(VOKXMLParser&, std::string_view text) {
  // expat splits one text at entities and line breaks: gather it whole.
  if (shouldProcess_ == 1) uploadIdText_.append(text);
}

void VOKMultipart::didEndElement(VOKXMLParser&, const std::string&, const std::string&,
                                 const std::string&) {
  if (shouldProcess_ == 1) {
    if (logging()) VOKLog::LogD("UploadId:" + uploadIdText_);
    // The last UploadId element decides; the store is consulted once the
    // document has been read, outside the parser's callbacks.
    issuedUploadId_ = uploadIdText_;
  }
  shouldProcess_ = 0;
}

void VOKMultipart::adoptUploadId(const std::string& issued) {
  const std::string recordKey = "uploadId" + progressSuffix();
  VOKErrorPtr error;
  auto kept = resources_->store->stringForKey(recordKey, error);
  if (error) {
    storeError_ = error;
    return;
  }
  resumedId_ = kept.has_value() && !kept->empty();
  uploadID_ = resumedId_ ? *kept : issued;
  if (!resources_->store->setObject(uploadID_, recordKey, error) ||
      !resources_->store->synchronize(error)) {
    storeError_ = error;
  }
}

std::future<VOKMultipart::Block> VOKMultipart::readAhead(std::uint64_t offset, std::uint64_t size) {
  // Two buffers take turns, each used again once nothing else holds it, so
  // no block's memory has to be faulted in anew.
  VOKBufferPtr& spare = blocks_[nextBlock_];
  nextBlock_ ^= 1;
  if (!spare || spare.use_count() > 1) spare = VOKBuffer::make();
  auto work = [reader = resources_->reader.get(), buffer = spare, offset, size] {
    Block block;
    block.bytes = buffer;
    if (reader->readInto(offset, static_cast<std::size_t>(size), *buffer, block.error)) {
      block.md5 = VOKTool::largeDataMD5(buffer);
    }
    return block;
  };
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    // No thread to be had: read it when it is needed.
    return std::async(std::launch::deferred, work);
  }
}

VOKURLRequest VOKMultipart::partRequest(std::int32_t number, const VOKBufferPtr& block,
                                        const std::string& md5) const {
  VOKURLRequest request =
      vok::core::buildRequest(describeRequest(snapshot())
                                  .withQuery(vok::core::RequestQuery()
                                                 .subResource("partNumber", std::to_string(number))
                                                 .subResource("uploadId", uploadID_)),
                              {.method = "PUT", .md5 = md5});
  request.setValue(std::to_string(static_cast<unsigned long>(block->size())),
                   HTTP_HEADER_FIELD_CONTENT_LENGTH);
  request.setHTTPBody(block);
  return request;
}

bool VOKMultipart::startUploadWithProgress() {
  const std::string partsKey = "savedPart" + progressSuffix();
  VOKErrorPtr error;
  const auto record = resources_->store->dictionaryForKey(partsKey, error);
  if (error) {
    fail(error);
    return false;
  }
  // Parts 1 to n count as done; a record with a gap keeps only what comes
  // before it, so no part is ever skipped.
  std::int32_t done = 0;
  // Parts count only under the upload id they were sent for: with a new id
  // (the kept one was lost or never written) they are not the service's.
  if (record && resumedId_) {
    for (;;) {
      const auto it = record->find(std::to_string(done + 1));
      if (it == record->end()) break;
      ++done;
      savedPart_[it->first] = it->second;
      partList_.emplace_back(it->first, it->second);
    }
  }
  const std::uint64_t length = fileLength_;
  const auto blockSize = static_cast<std::uint64_t>(MULTIPART_UPLOAD_BLOCK_SIZE);
  std::int32_t number = done + 1;
  std::uint64_t offset = static_cast<std::uint64_t>(done) * blockSize;

  bool wholeRecordWritten = false;
  std::future<Block> ahead;
  while (offset < length) {
    if (logging()) {
      VOKLog::LogD(std::to_string(static_cast<std::int32_t>(offset)) + " " +
                   std::to_string(static_cast<std::int32_t>(blockSize)) + " " +
                   std::to_string(static_cast<unsigned long>(length)));
    }
    const std::uint64_t size = std::min(blockSize, length - offset);
    if (!ahead.valid()) ahead = readAhead(offset, size);
    Block current = ahead.get();
    // The next block is read and digested while this one is on the wire;
    // the parts themselves still go out one at a time.
    if (offset + size < length) {
      ahead = readAhead(offset + size, std::min(blockSize, length - offset - size));
    }
    if (current.error) {
      fail(current.error);
      return false;
    }
    const VOKBufferPtr& block = current.bytes;
    if (block->size() != size) {
      fail(clientError(VOK_CLIENT_ERROR_FILE_CHANGED,
                       "the file " + opath_ + " became shorter while it was uploaded"));
      return false;
    }

    VOKHTTPResponsePtr response;
    const VOKURLRequest request = partRequest(number, block, current.md5);
    VOKBufferPtr body = vok::core::sendWithRetries(request, response, error);
    if (!response) {
      fail(error ? error : clientError(VOK_CLIENT_ERROR_BAD_REPLY, "no reply to a part"));
      return false;
    }
    if (response->statusCode() >= HTTP_BAD_REQUEST) {
      VOKErrorPtr replyError = VOKTool::buildErrorFromResponse(response, body);
      if (isNoSuchUpload(replyError)) {
        // The service no longer knows the upload: its records must go, or
        // every later run would fail the same way.
        VOKTool::clearMemory(*this);
        // A kept upload refused before any part of this run: go on afresh,
        // from part 1, under the id this run's initiate request was issued.
        if (resumedId_ && number == done + 1 && issuedUploadId_ && *issuedUploadId_ != uploadID_) {
          if (logging()) VOKLog::LogD("kept upload " + uploadID_ + " is gone: starting afresh");
          resumedId_ = false;
          uploadID_ = *issuedUploadId_;
          if (!resources_->store->setObject(uploadID_, "uploadId" + progressSuffix(), error) ||
              !resources_->store->synchronize(error)) {
            fail(error);
            return false;
          }
          savedPart_.clear();
          partList_.clear();
          wholeRecordWritten = false;
          if (ahead.valid()) ahead.get();
          done = 0;
          number = 1;
          offset = 0;
          continue;
        }
      }
      fail(replyError);
      return false;
    }
    const auto etag = response->valueForHTTPHeaderField("Etag");
    if (!etag || etag->empty()) {
      fail(clientError(VOK_CLIENT_ERROR_BAD_REPLY,
                       "the reply to part " + std::to_string(number) + " holds no ETag"));
      return false;
    }
    const auto accepted = std::chrono::steady_clock::now();
    const std::string numberText = std::to_string(number);
    savedPart_[numberText] = *etag;
    const float fraction = static_cast<float>(block->size() + offset) / static_cast<float>(length);
    if (oprogressBlock_) oprogressBlock_(fraction);
    if (logging()) VOKLog::LogD("progress:" + floatText(fraction));
    partList_.emplace_back(numberText, *etag);
    if (logging()) VOKLog::LogD("start" + numberText + ":" + *etag);
    ++number;
    // The whole map once per run (it drops whatever else the record held),
    // then one entry per part, so a part costs the same at part 4,000 as at
    // part 1.
    const bool kept = wholeRecordWritten
                          ? resources_->store->setEntry(partsKey, numberText, *etag, error)
                          : resources_->store->setObject(savedPart_, partsKey, error);
    if (!kept || !resources_->store->synchronize(error)) {
      fail(error);
      return false;
    }
    wholeRecordWritten = true;
    if (const auto probe = vok::files::partRecordProbe()) {
      probe(std::chrono::steady_clock::now() - accepted);
    }
    offset += size;
  }
  totalBlockNum_ = static_cast<std::uint64_t>(number - 1);

  // Parts of a file that changed meanwhile would mix old and new bytes.
  const auto now = resources_->reader->attributes();
  const auto atPath = vok::platform::FileSystem::attributesOfItemAtPath(opath_);
  const auto changed = [&](const std::optional<vok::platform::FileAttributes>& a) {
    return !a || a->size != fileLength_ || dateText(*a) != modificationDate_;
  };
  if (changed(now) || changed(atPath)) {
    fail(clientError(VOK_CLIENT_ERROR_FILE_CHANGED,
                     "the file " + opath_ + " changed while it was uploaded"));
    return false;
  }
  return true;
}

bool VOKMultipart::assembledObjectIsThere() const {
  const VOKURLRequest request =
      constructRequestWithMethod("HEAD", "", "", std::nullopt, bucketName(), key(), nullptr);
  VOKHTTPResponsePtr response;
  VOKErrorPtr error;
  const auto headers = VOKTool::executeHttpHeadRequest(request, response, error);
  if (error || !response) return false;
  const auto length = response->valueForHTTPHeaderField(HTTP_HEADER_FIELD_CONTENT_LENGTH);
  return length && *length == std::to_string(fileLength_);
}

void VOKMultipart::completeUploadWithContentType() {
  if (totalBlockNum_ != savedPart_.size()) {
    fail(clientError(VOK_CLIENT_ERROR_INCOMPLETE,
                     "parts missing at completion: " + std::to_string(savedPart_.size()) +
                         " recorded for " + std::to_string(totalBlockNum_)));
    return;
  }
  if (logging()) {
    for (const auto& part : partList_) {
      VOKLog::LogD("complete" + part.partNumber() + ":" + part.etag());
    }
  }
  VOKBufferPtr body = makeXML(partList_);
  VOKURLRequest request = vok::core::buildRequest(
      describeRequest(snapshot())
          .withQuery(vok::core::RequestQuery().subResource("uploadId", uploadID_)),
      {.method = "POST"});
  request.setValue(std::to_string(static_cast<unsigned long>(body->size())),
                   HTTP_HEADER_FIELD_CONTENT_LENGTH);
  request.setHTTPBody(body);
  // The service may assemble a large object in silence before it answers.
  if (const auto limit = completionStallTimeout()) request.setStallTimeout(*limit);

  VOKHTTPResponsePtr response;
  VOKErrorPtr error;
  bool replyLost = false;
  vok::core::sendWithRetries(request, response, error,
                             [&](const VOKHTTPResponsePtr& reply, const VOKErrorPtr& e) {
                               if (e && !reply) replyLost = true;
                             });
  // A send whose reply was lost may have completed the upload: the resend
  // then finds it gone. The object the service holds decides.
  if (replyLost && isNoSuchUpload(error) && assembledObjectIsThere()) error = nullptr;
  if (savedPart_.size() == partList_.size()) {
    VOKTool::clearMemory(*this);
    VOKLog::LogD("okok");
  }
  if (error) {
    fail(error);
  } else {
    succeed();
  }
}
