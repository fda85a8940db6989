// The one process-wide client: the defaults new buckets take over, the
// User-Agent value of every request, the operation queue of the queued
// operations and the transport time limits.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vok/VOKTypes.h"

class VOKOperationQueue;

class VOKClient {
 public:
  // The shared client, made on the first call (from any thread; concurrent
  // first callers all get the same one) and never destroyed.
  static std::shared_ptr<VOKClient> sharedInstanceManage();
  // A new client apart from the shared one, with the same defaults and a
  // queue of its own (at most five at once). Runs the user-agent probe on
  // the calling thread. Data handles made on the shared client may be moved
  // to it with VOKData::setClient; its queue lets waiting calls run before
  // it goes.
  static std::shared_ptr<VOKClient> init();

  // Calls this client's own token generator; the empty string without one.
  std::string getToken(const std::string& method, const std::string& contentMd5,
                       const std::string& contentType, const std::string& date,
                       const std::string& canonicalizedHeaders, const std::string& resource) const;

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
  // off. Default 30. Read when a request is sent.
  double connectTimeout() const;
  void setConnectTimeout(double seconds);
  // Seconds a transfer may go without moving a byte before it fails; 0 turns
  // the limit off. Default 120. There is no limit on a whole request, so
  // large transfers on slow links finish. Read when a request is sent.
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
  // Signatures are the same in both styles.
  bool pathStyle() const;
  void setPathStyle(bool pathStyle);

  VOKClient(const VOKClient&) = delete;
  VOKClient& operator=(const VOKClient&) = delete;

 private:
  VOKClient();
  ~VOKClient();

  mutable std::mutex mutex_;
  std::int32_t globalDefaultBucketAcl_;
  std::string globalDefaultBucketHostId_;
  TokenCallback generateToken_;
  std::shared_ptr<VOKOperationQueue> queue_;
  std::string myAgent_;
  double connectTimeout_ = 30.0;
  double stallTimeout_ = 120.0;
  bool useHTTPS_ = false;
  std::string caFile_;
  bool pathStyle_ = false;
};
