// What one run of a resumable upload works with, fixed when it starts: the
// target every request takes its bucket name and key from, the open file as
// it was then, the records in the store, the lock on them, and the settings.
// A run belongs to the one thread that runs the upload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "files/BlockReader.h"
#include "files/TransferCancel.h"
#include "files/UploadRecord.h"
#include "files/UploadRequests.h"
#include "platform/files/FileReader.h"
#include "platform/store/RecordLock.h"
#include "vok/VOKObject.h"
#include "vok/VOKTypes.h"

namespace vok::files {

struct UploadRun {
  explicit UploadRun(ProgressCallback progress) : progress(std::move(progress)) {}

  ProgressCallback progress;

  UploadTarget target;
  std::optional<std::string> contentType;
  std::optional<VOKStringMap> metaDictionary;
  std::string path;
  std::uint64_t partSize = 0;
  // Parts on the wire at once, and blocks read ahead of them.
  std::size_t partsInFlight = 1;
  std::size_t partsAhead = 1;
  std::shared_ptr<TransferCancel> cancel;
  std::optional<double> completionStallTimeout;

  std::unique_ptr<vok::platform::FileReader> file;
  std::uint64_t length = 0;
  std::string pathHash;
  std::string modificationDate;
  std::unique_ptr<UploadRecord> record;
  std::unique_ptr<vok::platform::RecordLock> lock;
  std::unique_ptr<BlockReader> blocks;

  // The upload id in use, whether it came from the records, and an upload
  // this run initiated but does not use (given up once it is sure not to be
  // needed).
  std::string uploadId;
  bool resumed = false;
  std::optional<std::string> spareUploadId;
  // The parts kept under the upload id the run resumes.
  VOKStringMap keptParts;

  // Gives up the spare upload, if any; a refusal is only logged.
  void abortSpare();
  // Gives up `uploadId`; a refusal is only logged.
  void abortUpload(const std::string& uploadId) const;
};

// A client error (VOK_CLIENT_ERROR_DOMAIN) with `code` and `message`.
VOKErrorPtr uploadError(std::int64_t code, std::string message);
// Whether a send failed before anything of it went out (a URL or header the
// transport will not send, a request refused when it was built).
bool refusedBeforeSending(const VOKURLRequest& request, const VOKErrorPtr& error);
// Whether the service said it no longer knows the upload.
bool isNoSuchUpload(const VOKErrorPtr& error);
bool logging();

}  // namespace vok::files
