// A client: the defaults new buckets take over, the User-Agent value of
// every request, the operation queue of the queued operations, the
// transport settings and the service profile. The shared client is the
// default of every handle; VOKClient::init makes others.
//
// Threads / Ownership. Every operation may be called from any thread. The
// fields live behind one small lock of the client; snapshot() returns them
// all as they stood at one moment, and a request is built from one such
// snapshot, so a change made while requests run reaches the requests built
// afterwards and never half of one. No lock is held while the token
// generator or any other application code runs. Handles hold their client
// with shared ownership; the shared client is never destroyed, a client of
// init() lives until its last handle and queued call are gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"

class VOKOperationQueue;
namespace vok::platform {
class Env;
}

class VOKClient {
 public:
  // The fields of a client, as one value.
  struct Settings {
    std::int32_t globalDefaultBucketAcl = 0;
    std::string globalDefaultBucketHostId;
    TokenCallback generateToken;
    std::shared_ptr<VOKOperationQueue> queue;
    std::string myAgent;
    double connectTimeout = 30.0;
    double stallTimeout = 120.0;
    bool useHTTPS = false;
    std::string caFile;
    bool pathStyle = false;
    VOKServiceProfile serviceProfile = VOKServiceProfile::Vok;
    VOKSigning signing = VOKSigning::TokenGenerator;
    V4SignerCallback v4Signer;
    std::string accessKeyId;
    std::string region = "us-east-1";
    std::string serviceName = "s3";
    std::string sessionToken;
    bool unsignedPayload = false;
    // Never null once made.
    std::shared_ptr<vok::platform::Env> env;
  };

  // What every request of the client's handles carries, as one value: the
  // part of Settings that a request reads.
  struct RequestSettings {
    std::string myAgent;
    double connectTimeout = 30.0;
    double stallTimeout = 120.0;
    bool useHTTPS = false;
    std::string caFile;
    bool pathStyle = false;
    VOKServiceProfile serviceProfile = VOKServiceProfile::Vok;
    std::string region = "us-east-1";
    std::string serviceName = "s3";
    std::string sessionToken;
    bool unsignedPayload = false;
    // What the requests take from the outside world (their clock); null: the
    // standard one.
    std::shared_ptr<vok::platform::Env> env;
  };

  // The shared client, made on the first call (from any thread; concurrent
  // first callers all get the same one) and never destroyed.
  static std::shared_ptr<VOKClient> sharedInstanceManage();
  // A new client apart from the shared one, with the same defaults and a
  // queue of its own (at most five at once). Runs the user-agent probe on
  // the calling thread. Any handle may be moved to it with
  // VOKObject::setClient; its queue lets waiting calls run before it goes.
  static std::shared_ptr<VOKClient> init();

  // The profile named "vok" or "s3" (as written, lower case). Any other name
  // gives nullopt and a VOK_CLIENT_ERROR_INVALID_ARGUMENT error in `error`
  // that names it; the slot is cleared on entry.
  static std::optional<VOKServiceProfile> serviceProfileNamed(const std::string& name,
                                                              VOKErrorPtr& error);
  // "vok" or "s3".
  static std::string nameOfServiceProfile(VOKServiceProfile profile);

  // Calls this client's own token generator; the empty string without one.
  std::string getToken(const std::string& method, const std::string& contentMd5,
                       const std::string& contentType, const std::string& date,
                       const std::string& canonicalizedHeaders, const std::string& resource) const;

  // All fields, taken under the client's lock at one moment.
  Settings snapshot() const;
  // The request settings, taken under the client's lock at one moment.
  RequestSettings requestSettings() const;

  std::int32_t globalDefaultBucketAcl() const;
  void setGlobalDefaultBucketAcl(std::int32_t acl);
  std::string globalDefaultBucketHostId() const;
  void setGlobalDefaultBucketHostId(std::string hostId);
  TokenCallback generateToken() const;
  void setGenerateToken(TokenCallback generator);
  std::shared_ptr<VOKOperationQueue> queue() const;
  void setQueue(std::shared_ptr<VOKOperationQueue> queue);
  std::string myAgent() const;
  void setMyAgent(std::string agent);

  // Seconds allowed for the TCP connection to be set up; 0 turns the limit
  // off. Default 30. Read when a request is built.
  double connectTimeout() const;
  void setConnectTimeout(double seconds);
  // Seconds a transfer may go without moving a byte before it fails; 0 turns
  // the limit off. Default 120. There is no limit on a whole request, so
  // large transfers on slow links finish. Read when a request is built.
  double stallTimeout() const;
  void setStallTimeout(double seconds);

  // "https://" instead of the service's "http://" for every request and
  // resource URL of this client's handles. Default off. Certificates are
  // always verified (peer and host name), against the system's store unless
  // caFile names another; a certificate that fails is a transport error
  // and nothing is sent.
  bool useHTTPS() const;
  void setUseHTTPS(bool https);
  // A PEM file of CA certificates to trust instead of the system's; empty:
  // the system's store.
  std::string caFile() const;
  void setCAFile(std::string path);
  // "SCHEME HOST/BUCKET/KEY" instead of "SCHEME BUCKET.HOST/KEY", for stores
  // (or test set-ups) where bucket host names do not resolve. Default off.
  // Token-generator signatures are the same in both styles; V4 signatures
  // differ, since they cover the path and Host as sent.
  bool pathStyle() const;
  void setPathStyle(bool pathStyle);
  // The names of the copy-source header, of the request-id header read into
  // error details and of the access key parameter of signed URLs. Default
  // VOKServiceProfile::Vok.
  VOKServiceProfile serviceProfile() const;
  void setServiceProfile(VOKServiceProfile profile);

  // --- Signature Version 4 ---
  // The signing of new buckets' requests: the token generator (the
  // default) or V4. Like the access level, host id and token generator, the
  // signing, the V4 signer and the access key id are copied into a bucket
  // when it is made.
  VOKSigning signing() const;
  void setSigning(VOKSigning signing);
  // Signs V4 strings to sign (see V4SignerCallback); the library never holds
  // the secret. Without one, requests that must be signed go out unsigned.
  V4SignerCallback v4Signer() const;
  void setV4Signer(V4SignerCallback signer);
  // The access key id named in V4 credentials ("Credential=ID/SCOPE").
  std::string accessKeyId() const;
  void setAccessKeyId(std::string id);
  // The region and service name of the V4 scope; defaults "us-east-1" and
  // "s3". Read when a request is built.
  std::string region() const;
  void setRegion(std::string region);
  std::string serviceName() const;
  void setServiceName(std::string name);
  // The session token of temporary credentials, sent (and signed) as
  // x-amz-security-token and put into V4 signed URLs; empty (the default):
  // none. Read when a request is built.
  std::string sessionToken() const;
  void setSessionToken(std::string token);
  // Under V4, send "UNSIGNED-PAYLOAD" instead of the body's SHA-256 in
  // x-amz-content-sha256, sparing the digest of every body. Default off.
  // Read when a request is built.
  bool unsignedPayload() const;
  void setUnsignedPayload(bool unsignedPayload);
  // What this client's requests and transfers take from the outside world:
  // the file calls of downloads, the progress store and the clock (see
  // platform/system/Env.h), for a test or benchmark to replace. Never null:
  // nullptr gives the standard one back. Read when a transfer starts.
  std::shared_ptr<vok::platform::Env> env() const;
  void setEnv(std::shared_ptr<vok::platform::Env> env);

  VOKClient(const VOKClient&) = delete;
  VOKClient& operator=(const VOKClient&) = delete;

 private:
  VOKClient();
  ~VOKClient();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
