#include "vok/VOKClient.h"

#include "core/RequestTarget.h"
#include "platform/system/Env.h"
#include "vok/BSWebViewUserAgent.h"
#include "vok/VOKConstants.h"
#include "vok/VOKOperationQueue.h"

namespace {
constexpr const char* kDefaultHostId = "vok-cn-east-1.zorva.com";
constexpr int kMaxConcurrentOperations = 5;

// Negative seconds become 0: -3 gives 0, while 2.5 stays 2.5. Both timeout setters pass through
// here, so a negative timeout is not stored by them.
double limit(double seconds) { return seconds < 0 ? 0 : seconds; }
}  // namespace

struct VOKClient::Impl {
  vok::Locked<Settings> settings;
};

std::shared_ptr<VOKClient> VOKClient::sharedInstanceManage() {
  // Made once, on the first caller's thread, while concurrent first callers
  // wait; never destroyed, so no destructor races the queue's workers at exit.
  static const auto* shared = new std::shared_ptr<VOKClient>(new VOKClient(), [](VOKClient*) {});
  return *shared;
}

// Each call makes a separate client with its own settings and queue. The deleter is a lambda
// inside a member function, so it has the class's own access to the destructor.
std::shared_ptr<VOKClient> VOKClient::init() {
  return {new VOKClient(), [](VOKClient* client) { delete client; }};
}

VOKClient::VOKClient() : impl_(std::make_unique<Impl>()) {
  Settings settings;
  settings.globalDefaultBucketAcl = ACL_PRIVATE;
  settings.globalDefaultBucketHostId = kDefaultHostId;
  settings.queue = std::make_shared<VOKOperationQueue>();
  settings.env = vok::platform::Env::standard();
  settings.queue->setMaxConcurrentOperationCount(kMaxConcurrentOperations);
  auto probe = BSWebViewUserAgent::init();
  settings.myAgent = std::string(ZORVA_VOK_IOS_) + probe->userAgentString();
  impl_->settings.with([&](Settings& s) { s = std::move(settings); });
}

VOKClient::~VOKClient() = default;

// Names match exactly and by case, so "S3" is unknown although "s3" is a profile. The error is
// cleared first, so after a success it is null even if the caller passed in an old one.
std::optional<VOKServiceProfile> VOKClient::serviceProfileNamed(const std::string& name,
                                                                VOKErrorPtr& error) {
  error = nullptr;
  if (name == "vok") return VOKServiceProfile::Vok;
  if (name == "s3") return VOKServiceProfile::S3;
  error = vok::core::makeClientError(
      VOK_CLIENT_ERROR_INVALID_ARGUMENT,
      "unknown service profile \"" + name + R"(": the profiles are "vok" and "s3")");
  return std::nullopt;
}

// The reverse of serviceProfileNamed(). A value other than S3 is named "vok".
std::string VOKClient::nameOfServiceProfile(VOKServiceProfile profile) {
  return profile == VOKServiceProfile::S3 ? "s3" : "vok";
}

// The callback is copied out first and called outside update(), so it may itself use this client's
// getters and setters. Without a callback the token is the empty string.
std::string VOKClient::getToken(const std::string& method, const std::string& contentMd5,
                                const std::string& contentType, const std::string& date,
                                const std::string& canonicalizedHeaders,
                                const std::string& resource) const {
  TokenCallback generator = generateToken();
  if (!generator) return {};
  return generator(method, contentMd5, contentType, date, canonicalizedHeaders, resource);
}

VOKClient::Settings VOKClient::snapshot() const {
  return impl_->settings.with([](const Settings& s) { return s; });
}

VOKClient::RequestSettings VOKClient::requestSettings() const {
  return impl_->settings.with([](const Settings& s) {
    return RequestSettings{s.myAgent,     s.connectTimeout, s.stallTimeout,    s.useHTTPS,
                           s.caFile,      s.pathStyle,      s.serviceProfile,  s.region,
                           s.serviceName, s.sessionToken,   s.unsignedPayload, s.env};
  });
}

std::int32_t VOKClient::globalDefaultBucketAcl() const {
  return impl_->settings.with([](const Settings& s) { return s.globalDefaultBucketAcl; });
}
void VOKClient::setGlobalDefaultBucketAcl(std::int32_t acl) {
  impl_->settings.with([&](Settings& s) { s.globalDefaultBucketAcl = acl; });
}
std::string VOKClient::globalDefaultBucketHostId() const {
  return impl_->settings.with([](const Settings& s) { return s.globalDefaultBucketHostId; });
}
void VOKClient::setGlobalDefaultBucketHostId(std::string hostId) {
  impl_->settings.with([&](Settings& s) { s.globalDefaultBucketHostId = std::move(hostId); });
}
TokenCallback VOKClient::generateToken() const {
  return impl_->settings.with([](const Settings& s) { return s.generateToken; });
}
void VOKClient::setGenerateToken(TokenCallback generator) {
  impl_->settings.with([&](Settings& s) { s.generateToken = std::move(generator); });
}
std::shared_ptr<VOKOperationQueue> VOKClient::queue() const {
  return impl_->settings.with([](const Settings& s) { return s.queue; });
}
void VOKClient::setQueue(std::shared_ptr<VOKOperationQueue> queue) {
  impl_->settings.with([&](Settings& s) { s.queue = std::move(queue); });
}
std::string VOKClient::myAgent() const {
  return impl_->settings.with([](const Settings& s) { return s.myAgent; });
}
void VOKClient::setMyAgent(std::string agent) {
  impl_->settings.with([&](Settings& s) { s.myAgent = std::move(agent); });
}
double VOKClient::connectTimeout() const {
  return impl_->settings.with([](const Settings& s) { return s.connectTimeout; });
}
void VOKClient::setConnectTimeout(double seconds) {
  impl_->settings.with([&](Settings& s) { s.connectTimeout = limit(seconds); });
}
double VOKClient::stallTimeout() const {
  return impl_->settings.with([](const Settings& s) { return s.stallTimeout; });
}
void VOKClient::setStallTimeout(double seconds) {
  impl_->settings.with([&](Settings& s) { s.stallTimeout = limit(seconds); });
}
bool VOKClient::useHTTPS() const {
  return impl_->settings.with([](const Settings& s) { return s.useHTTPS; });
}
void VOKClient::setUseHTTPS(bool https) {
  impl_->settings.with([&](Settings& s) { s.useHTTPS = https; });
}
std::string VOKClient::caFile() const {
  return impl_->settings.with([](const Settings& s) { return s.caFile; });
}
void VOKClient::setCAFile(std::string path) {
  impl_->settings.with([&](Settings& s) { s.caFile = std::move(path); });
}
bool VOKClient::pathStyle() const {
  return impl_->settings.with([](const Settings& s) { return s.pathStyle; });
}
void VOKClient::setPathStyle(bool pathStyle) {
  impl_->settings.with([&](Settings& s) { s.pathStyle = pathStyle; });
}
VOKServiceProfile VOKClient::serviceProfile() const {
  return impl_->settings.with([](const Settings& s) { return s.serviceProfile; });
}
void VOKClient::setServiceProfile(VOKServiceProfile profile) {
  impl_->settings.with([&](Settings& s) { s.serviceProfile = profile; });
}
VOKSigning VOKClient::signing() const {
  return impl_->settings.with([](const Settings& s) { return s.signing; });
}
void VOKClient::setSigning(VOKSigning signing) {
  impl_->settings.with([&](Settings& s) { s.signing = signing; });
}
V4SignerCallback VOKClient::v4Signer() const {
  return impl_->settings.with([](const Settings& s) { return s.v4Signer; });
}
void VOKClient::setV4Signer(V4SignerCallback signer) {
  impl_->settings.with([&](Settings& s) { s.v4Signer = std::move(signer); });
}
std::string VOKClient::accessKeyId() const {
  return impl_->settings.with([](const Settings& s) { return s.accessKeyId; });
}
void VOKClient::setAccessKeyId(std::string id) {
  impl_->settings.with([&](Settings& s) { s.accessKeyId = std::move(id); });
}
std::string VOKClient::region() const {
  return impl_->settings.with([](const Settings& s) { return s.region; });
}
void VOKClient::setRegion(std::string region) {
  impl_->settings.with([&](Settings& s) { s.region = std::move(region); });
}
std::string VOKClient::serviceName() const {
  return impl_->settings.with([](const Settings& s) { return s.serviceName; });
}
void VOKClient::setServiceName(std::string name) {
  impl_->settings.with([&](Settings& s) { s.serviceName = std::move(name); });
}
std::string VOKClient::sessionToken() const {
  return impl_->settings.with([](const Settings& s) { return s.sessionToken; });
}
void VOKClient::setSessionToken(std::string token) {
  impl_->settings.with([&](Settings& s) { s.sessionToken = std::move(token); });
}
bool VOKClient::unsignedPayload() const {
  return impl_->settings.with([](const Settings& s) { return s.unsignedPayload; });
}
void VOKClient::setUnsignedPayload(bool unsignedPayload) {
  impl_->settings.with([&](Settings& s) { s.unsignedPayload = unsignedPayload; });
}
std::shared_ptr<vok::platform::Env> VOKClient::env() const {
  return impl_->settings.with([](const Settings& s) { return s.env; });
}
void VOKClient::setEnv(std::shared_ptr<vok::platform::Env> env) {
  if (!env) env = vok::platform::Env::standard();
  impl_->settings.with([&](Settings& s) { s.env = std::move(env); });
}
