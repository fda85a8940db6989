#include "KeyRemoval.h"

#include <iostream>

#include "ProgressMeter.h"
#include "TerminalText.h"
#include "vok/VOKBucketAdmin.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKListing.h"

namespace vok::tools {

namespace {

// A store that answers DeleteObjects with 501 has no such call either.
bool lacksBatches(const VOKError& error) {
  return (error.domain() == VOK_CLIENT_ERROR_DOMAIN &&
          error.code() == VOK_CLIENT_ERROR_UNSUPPORTED) ||
         (error.domain() == VOK_SERVICE_ERROR_DOMAIN && error.code() == 501);
}

}  // namespace

KeyRemoval::KeyRemoval(const Session& session, std::string bucket, std::string what)
    : bucket_(session.bucket(bucket)),
      bucketName_(std::move(bucket)),
      what_(std::move(what)),
      batches_(session.s3()) {}

VOKErrorPtr KeyRemoval::remove(const std::vector<std::string>& keys) {
  if (keys.empty()) return nullptr;
  if (!batches_) return removeOneByOne(keys);
  VOKErrorPtr error;
  const VOKDeleteResult result =
      VOKBucketAdmin::initWithBucket(bucket_)->deleteObjects(keys, true, error);
  if (error && lacksBatches(*error) && result.deleted.empty() && result.failed.empty()) {
    batches_ = false;
    return removeOneByOne(keys);
  }
  for (const std::string& key : result.deleted) {
    if (!quiet()) std::cerr << "deleted " << printable(bucketName_ + "/" + key) << "\n";
  }
  for (const VOKDeleteFailure& failure : result.failed) {
    std::cerr << "vok: " << printable(what_) << ": " << printable(bucketName_ + "/" + failure.key)
              << " not deleted: " << printable(failure.code)
              << (failure.message.empty() ? "" : " (" + printable(failure.message) + ")") << "\n";
  }
  deleted_ += result.deleted.size();
  failed_ += result.failed.size();
  if (error && error->domain() == VOK_CLIENT_ERROR_DOMAIN &&
      error->code() == VOK_CLIENT_ERROR_PARTLY_DONE) {
    return nullptr;
  }
  return error;
}

VOKErrorPtr KeyRemoval::removeOneByOne(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    VOKErrorPtr error;
    VOKData::initWithBucket(bucket_, key)->deleteObject(error);
    if (error) return error;
    if (!quiet()) std::cerr << "deleted " << printable(bucketName_ + "/" + key) << "\n";
    ++deleted_;
  }
  return nullptr;
}

VOKErrorPtr abortAllUploads(const Session& session, const std::string& bucket) {
  auto listing = VOKListing::initWithBucket(session.bucket(bucket));
  std::vector<VOKUploadEntry> uploads;
  VOKErrorPtr error;
  listing->listAllUploads(
      {},
      [&](VOKUploadPage page) -> VOKErrorPtr {
        for (auto& upload : page.uploads) uploads.push_back(std::move(upload));
        return nullptr;
      },
      error);
  if (error) return error;
  for (const VOKUploadEntry& upload : uploads) {
    listing->abortUpload(upload, error);
    if (error) return error;
    std::cerr << "aborted " << printable(bucket + "/" + upload.key) << " upload "
              << printable(upload.uploadId) << "\n";
  }
  return nullptr;
}

}  // namespace vok::tools
