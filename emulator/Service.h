#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>

#include "emulator/Authenticator.h"
#include "emulator/BucketHandlers.h"
#include "emulator/BucketTable.h"
#include "emulator/EmulatorOptions.h"
#include "emulator/FaultInjector.h"
#include "emulator/FaultTable.h"
#include "emulator/MultipartHandlers.h"
#include "emulator/ObjectHandlers.h"
#include "emulator/ObjectStore.h"
#include "emulator/ServiceCall.h"
#include "emulator/ServiceClock.h"
#include "emulator/SignatureV4.h"

namespace vok::emulator {

// What the service answers: it routes each request by its target and
// method, authorises it against the bucket's level or its signature, and
// hands it to the handlers, after the injected faults have had their say.
class Service {
 public:
  Service(const EmulatorOptions& options, ObjectStore& store, FaultTable& faults);

  void install(httplib::Server& server);

  void setBucketAccess(const std::string& bucket, BucketAccess access);
  void setClockOffset(std::chrono::seconds offset) { clock_.setOffset(offset); }
  SysSeconds now() const { return clock_.now(); }
  ReplyGate& heldReplies() { return faults_.heldReplies(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  // Refuses a request whose body could be read in more than one way; true
  // when it has.
  bool refuseFraming(const httplib::Request& req, httplib::Response& res);
  void dispatch(ServiceCall& c);
  // Under the S3 profile: the bucket calls too, and buckets that exist only
  // once made (unless they are made on first use).
  void dispatchS3(ServiceCall& c);
  // A request on an object, under either profile.
  void objectCall(ServiceCall& c);
  bool authorize(ServiceCall& c, BucketAccess access);
  // Refuses a signed request whose scheme the options rule out; true when
  // it has.
  bool refuseScheme(ServiceCall& c, bool v4);
  // Reads x-amz-content-sha256, when sent, into what the body must hash to;
  // false after an error reply.
  bool expectPayloadHash(ServiceCall& c);
  // Under the S3 profile, an aws-chunked body (signed chunks, or unsigned
  // ones with a trailing checksum) is decoded as it arrives; false after an
  // error reply.
  bool expectAwsChunked(ServiceCall& c, const std::string& payload);
  static constexpr const char* kSignedChunks = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
  static constexpr const char* kUnsignedTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
  void logRefusal(const ServiceCall& c, const Authenticator::Verdict& v) const;

  const EmulatorOptions& options_;
  ServiceClock clock_;
  BucketTable buckets_;
  Authenticator auth_;
  std::optional<SignatureV4> v4_;  // when requests are authenticated
  FaultInjector faults_;
  ObjectHandlers objects_;
  MultipartHandlers multipart_;
  BucketHandlers bucketCalls_;
};

}  // namespace vok::emulator
