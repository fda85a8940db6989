#include "vok/VOKClient.h"

#include "vok/BSWebViewUserAgent.h"
#include "vok/VOKConstants.h"
#include "vok/VOKOperationQueue.h"

namespace {
constexpr const char* kDefaultHostId = "vok-cn-east-1.zorva.com";
constexpr int kMaxConcurrentOperations = 5;
}  // namespace

std::shared_ptr<VOKClient> VOKClient::sharedInstanceManage() {
  // Made once, on the first caller's thread, while concurrent first callers
  // wait; never destroyed, so no destructor races the queue's workers at exit.
  static const auto* shared = new std::shared_ptr<VOKClient>(new VOKClient(), [](VOKClient*) {});
  return *shared;
}

std::shared_ptr<VOKClient> VOKClient::init() {
  return {new VOKClient(), [](VOKClient* client) { delete client; }};
}

VOKClient::VOKClient()
    : globalDefaultBucketAcl_(ACL_PRIVATE),
      globalDefaultBucketHostId_(kDefaultHostId),
      queue_(std::make_shared<VOKOperationQueue>()) {
  queue_->setMaxConcurrentOperationCount(kMaxConcurrentOperations);
  auto probe = BSWebViewUserAgent::init();
  myAgent_ = std::string(ZORVA_VOK_IOS_) + probe->userAgentString();
}

VOKClient::~VOKClient() = default;

std::string VOKClient::getToken(const std::string& method, const std::string& contentMd5,
                                const std::string& contentType, const std::string& date,
                                const std::string& canonicalizedHeaders,
                                const std::string& resource) const {
  TokenCallback generator = generateToken();
  if (!generator) return {};
  return generator(method, contentMd5, contentType, date, canonicalizedHeaders, resource);
}

std::int32_t VOKClient::globalDefaultBucketAcl() const {
  std::lock_guard lock(mutex_);
  return globalDefaultBucketAcl_;
}
void VOKClient::setGlobalDefaultBucketAcl(std::int32_t acl) {
  std::lock_guard lock(mutex_);
  globalDefaultBucketAcl_ = acl;
}
std::string VOKClient::globalDefaultBucketHostId() const {
  std::lock_guard lock(mutex_);
  return globalDefaultBucketHostId_;
}
void VOKClient::setGlobalDefaultBucketHostId(std::string hostId) {
  std::lock_guard lock(mutex_);
  globalDefaultBucketHostId_ = std::move(hostId);
}
TokenCallback VOKClient::generateToken() const {
  std::lock_guard lock(mutex_);
  return generateToken_;
}
void VOKClient::setGenerateToken(TokenCallback generator) {
  std::lock_guard lock(mutex_);
  generateToken_ = std::move(generator);
}
std::shared_ptr<VOKOperationQueue> VOKClient::queue() const {
  std::lock_guard lock(mutex_);
  return queue_;
}
void VOKClient::setQueue(std::shared_ptr<VOKOperationQueue> queue) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
}
std::string VOKClient::myAgent() const {
  std::lock_guard lock(mutex_);
  return myAgent_;
}
void VOKClient::setMyAgent(std::string agent) {
  std::lock_guard lock(mutex_);
  myAgent_ = std::move(agent);
}
double VOKClient::connectTimeout() const {
  std::lock_guard lock(mutex_);
  return connectTimeout_;
}
void VOKClient::setConnectTimeout(double seconds) {
  std::lock_guard lock(mutex_);
  connectTimeout_ = seconds < 0 ? 0 : seconds;
}
double VOKClient::stallTimeout() const {
  std::lock_guard lock(mutex_);
  return stallTimeout_;
}
void VOKClient::setStallTimeout(double seconds) {
  std::lock_guard lock(mutex_);
  stallTimeout_ = seconds < 0 ? 0 : seconds;
}
bool VOKClient::useHTTPS() const {
  std::lock_guard lock(mutex_);
  return useHTTPS_;
}
void VOKClient::setUseHTTPS(bool https) {
  std::lock_guard lock(mutex_);
  useHTTPS_ = https;
}
std::string VOKClient::caFile() const {
  std::lock_guard lock(mutex_);
  return caFile_;
}
void VOKClient::setCAFile(std::string path) {
  std::lock_guard lock(mutex_);
  caFile_ = std::move(path);
}
bool VOKClient::pathStyle() const {
  std::lock_guard lock(mutex_);
  return pathStyle_;
}
void VOKClient::setPathStyle(bool pathStyle) {
  std::lock_guard lock(mutex_);
  pathStyle_ = pathStyle;
}
