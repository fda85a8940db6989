// vok cp, vok rm and vok url: one request each (none for url).
#include <cstdint>
#include <iostream>

#include "Commands.h"
#include "ErrorText.h"
#include "Interrupts.h"
#include "ObjectPath.h"
#include "ProgressMeter.h"
#include "Session.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"

namespace vok::tools {

int runCopy(const GlobalOptions& global, const CopyOptions& options) {
  const ObjectPath source = parseObjectPath(options.source);
  const ObjectPath target = parseObjectPath(options.target);
  Session session(global);
  auto object = VOKData::initWithBucket(session.bucket(target.bucket), target.key);
  VOKErrorPtr error;
  runInterruptibly([&] { object->copyFromBucket(source.bucket, source.key, error); });
  const std::string what = "cp " + source.text() + " " + target.text();
  if (error) return reportFailure(what, error, session.hintFor(*error));
  if (!quiet()) std::cerr << "copied " << source.text() << " -> " << target.text() << "\n";
  return kExitOk;
}

int runRemove(const GlobalOptions& global, const RemoveOptions& options) {
  const ObjectPath target = parseObjectPath(options.target);
  Session session(global);
  auto object = VOKData::initWithBucket(session.bucket(target.bucket), target.key);
  VOKErrorPtr error;
  runInterruptibly([&] { object->deleteObject(error); });
  if (error) return reportFailure("rm " + target.text(), error, session.hintFor(*error));
  if (!quiet()) std::cerr << "deleted " << target.text() << "\n";
  return kExitOk;
}

int runUrl(const GlobalOptions& global, const UrlOptions& options) {
  const ObjectPath target = parseObjectPath(options.target);
  if (options.expires <= 0 || options.expires > INT32_MAX) {
    throw UsageError("--expires wants a number of seconds from 1 to 2147483647");
  }
  Session session(global);
  // The longest validity V4 has; the six-string form takes any.
  constexpr std::int64_t kV4Longest = 604800;
  if (session.signsV4() && session.acl() == ACL_PRIVATE && options.expires > kV4Longest) {
    throw UsageError("--expires wants 1 to 604800 seconds (7 days) for a V4 signed URL");
  }
  if (session.acl() == ACL_PRIVATE && !session.credentials().present()) {
    std::cerr << "vok: url " << target.text()
              << ": a private bucket's URL must be signed: set VOK_ACCESS_KEY_ID and "
                 "VOK_SECRET_ACCESS_KEY (or give --acl public-read)\n";
    return kExitFailure;
  }
  auto object = VOKData::initWithBucket(session.bucket(target.bucket), target.key);
  const auto url = object->getResourceURL(session.credentials().accessKeyId,
                                          static_cast<std::int32_t>(options.expires));
  if (!url) {
    std::cerr << "vok: url " << target.text() << ": no URL for bucket " << target.bucket
              << " on host " << session.host() << " (--verbose says why)\n";
    return kExitFailure;
  }
  std::cout << *url << "\n";
  return kExitOk;
}

}  // namespace vok::tools
