#include "Session.h"

#include "vok/VOKBucket.h"
#include "vok/VOKClient.h"
#include "vok/VOKLog.h"

namespace vok::tools {

Session::Session(const GlobalOptions& options)
    : credentials_(loadCredentials(options.accessKey, options.secretFile)),
      host_(options.host),
      acl_(parseAcl(options.acl)) {
  VOKLog::enableLog(options.verbose);
  auto client = VOKClient::sharedInstanceManage();
  client->setGlobalDefaultBucketHostId(host_);
  client->setGlobalDefaultBucketAcl(acl_);
  client->setUseHTTPS(options.https || !options.caFile.empty());
  client->setCAFile(options.caFile);
  client->setPathStyle(options.pathStyle);
  if (credentials_.present()) client->setGenerateToken(makeSigner(credentials_));
}

std::shared_ptr<VOKBucket> Session::bucket(const std::string& name) const {
  return VOKBucket::initWithBucket(name);
}

}  // namespace vok::tools
