// vok url: the object's URL, plain or signed; no request is sent.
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
    std::cerr << "vok: url " << target.text() << ": a private bucket's URL must be signed: set "
              << keyPairSources(session.s3()) << " (or give --acl public-read)\n";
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
