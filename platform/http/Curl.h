// Owners of libcurl handles and the process-wide libcurl setup. Only the HTTP
// layer includes this header.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace vok::platform {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A header list that owns its nodes. curl_slist_append returns a new head on
// the first append and nullptr on failure (leaving the old list intact), so
// it is wrapped rather than used directly.
class CurlSlist {
 public:
  CurlSlist() = default;
  bool append(const char* line) noexcept {
    curl_slist* head = curl_slist_append(list_.get(), line);
    if (head == nullptr) return false;
    // The old head is now part of the new list, which owns it.
    (void)list_.release();
    list_.reset(head);
    return true;
  }
  curl_slist* get() const noexcept { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, CurlSlistDeleter> list_;
};

// curl_global_init, exactly once, before the first handle of the process.
// Returns false when libcurl could not be set up.
bool ensureCurlGlobalInit() noexcept;

// A new easy handle (nullptr when libcurl is out of memory).
CurlEasy makeEasy() noexcept;
CurlMulti makeMulti() noexcept;

// The DNS cache shared by every handle of the process (nullptr when the share
// could not be made; handles then keep their own cache).
CURLSH* sharedDnsCache() noexcept;

}  // namespace vok::platform
