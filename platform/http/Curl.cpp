#include "platform/http/Curl.h"

#include "vok/VOKThreadSafety.h"

namespace vok::platform {

bool ensureCurlGlobalInit() noexcept {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

CurlEasy makeEasy() noexcept {
  if (!ensureCurlGlobalInit()) return nullptr;
  return CurlEasy(curl_easy_init());
}

CurlMulti makeMulti() noexcept {
  if (!ensureCurlGlobalInit()) return nullptr;
  return CurlMulti(curl_multi_init());
}

namespace {

// The share's lock callbacks may be called from any thread using a handle
// attached to it; one mutex per data kind keeps them apart. They guard
// libcurl's data, and libcurl pairs the two calls: a lock held from one
// callback to the other is beyond what the analysis follows.
Mutex shareLocks[CURL_LOCK_DATA_LAST];

void lockShare(CURL*, curl_lock_data data, curl_lock_access,
               void*) noexcept VOK_NO_THREAD_SAFETY_ANALYSIS {
  shareLocks[data].lock();
}
void unlockShare(CURL*, curl_lock_data data, void*) noexcept VOK_NO_THREAD_SAFETY_ANALYSIS {
  shareLocks[data].unlock();
}

CURLSH* makeShare() noexcept {
  if (!ensureCurlGlobalInit()) return nullptr;
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return nullptr;
  }
  return share;
}

}  // namespace

CURLSH* sharedDnsCache() noexcept {
  // Never cleaned up: handles on threads that outlive main may still use it.
  static CURLSH* const share = makeShare();
  return share;
}

}  // namespace vok::platform
