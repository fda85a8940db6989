#include <algorithm>
#include <chrono>

#include "core/ObjectRequest.h"
#include "platform/system/HTTPDate.h"
#include "vok/VOKBucket.h"
#include "vok/VOKConstants.h"
#include "vok/VOKTool.h"

std::string VOKTool::getGMTString() {
  return vok::platform::formatHTTPDate(std::chrono::system_clock::now());
}

std::vector<std::string> VOKTool::sortArray(const std::vector<std::string>& names) {
  std::vector<std::string> sorted = names;
  // std::string compares as unsigned bytes (char_traits<char>::lt), which for
  // UTF-8 is the order of the characters' code points.
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

bool VOKTool::isNeedAddAuthWithRequest(const VOKURLRequest& request,
                                       const std::shared_ptr<VOKBucket>& bucket) {
  return vok::core::signingRequired(bucket ? bucket->acl() : ACL_PRIVATE, request.HTTPMethod());
}
