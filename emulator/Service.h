#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "emulator/Authenticator.h"
#include "emulator/EmulatorOptions.h"
#include "emulator/FaultTable.h"
#include "emulator/HttpDate.h"
#include "emulator/MultipartUploads.h"
#include "emulator/ObjectStore.h"

namespace vok::emulator {

class ConnectionStream;

// What the service answers: addressing, authentication, objects, copies and
// multipart uploads, and the injected faults.
class Service {
 public:
  Service(const EmulatorOptions& options, ObjectStore& store, FaultTable& faults);

  void install(httplib::Server& server);

  void setBucketAccess(const std::string& bucket, BucketAccess access);
  void setClockOffset(std::chrono::seconds offset) { clockOffset_ = offset.count(); }
  SysSeconds now() const;

 private:
  struct Call;
  enum class Query { None, Uploads, Part, UploadId, Presigned, Unknown };

  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  bool applyFault(Call& c, const Fault& fault);
  void dispatch(Call& c);
  bool authorize(Call& c);
  std::optional<BucketAccess> accessOf(const std::string& bucket) const;
  void ensureBucket(const std::string& bucket);

  void getObject(Call& c, bool head);
  void putObject(Call& c);
  void copyObject(Call& c, const std::string& source);
  void deleteObject(Call& c);
  void initiateUpload(Call& c);
  void uploadPart(Call& c);
  void completeUpload(Call& c);
  void abortUpload(Call& c);

  // Reads the request body into sink (may be null: discarded). False when
  // the body was not read to its end; an error reply has then been set
  // where one still makes sense.
  bool receiveBody(Call& c, BodySink* sink, std::uint64_t limit);
  // The size to reserve for an uploaded body (0 when it is announced above
  // the limit), or nullopt after a 411 for a body of unknown length.
  std::optional<std::uint64_t> uploadSize(Call& c);
  // Checks a Content-Md5 header, when there is one, against the hex MD5 of
  // the body received; false after an error reply.
  bool contentMd5Matches(Call& c, const std::string& hexDigest);
  void drainBody(Call& c);
  void sendError(Call& c, int status, const std::string& code, const std::string& message);

  const EmulatorOptions& options_;
  ObjectStore& store_;
  FaultTable& faults_;
  MultipartUploads uploads_;
  Authenticator auth_;
  std::atomic<long long> clockOffset_{0};
  mutable std::mutex bucketsMutex_;
  std::map<std::string, BucketAccess> buckets_;
};

}  // namespace vok::emulator
