/*
 * Builds a browser-style User-Agent and passes a copy of the request carrying it to the delegate
 * through the run loop, leaving the caller's request unchanged.
 */
#include "platform/system/VOKWebView.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include "platform/loop/RunLoop.h"

std::string VOKWebView::browserUserAgent() {
  std::string system = "Unknown";
  struct utsname name {};
  if (uname(&name) == 0) {
    system = std::string(name.sysname) + " " + name.release + " " + name.machine;
  }
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string http = curl && curl->version ? std::string("libcurl/") + curl->version : "libcurl";
  return "Mozilla/5.0 (" + system + ") VOK/1.0 " + http;
}

void VOKWebView::loadRequest(const VOKURLRequest& request) {
  VOKURLRequest outgoing = request;
  outgoing.setValue(browserUserAgent(), "User-Agent");
  // Weak, so a pending event does not keep the view alive. The view must be owned by a shared_ptr,
  // which make() ensures.
  std::weak_ptr<VOKWebView> weak = weak_from_this();
  vok::platform::RunLoop::current().post([weak, outgoing = std::move(outgoing)] {
    auto view = weak.lock();
    if (!view || !view->delegate_) return;
    // A copy: the delegate may drop the view (and this delegate) while it runs.
    Delegate delegate = view->delegate_;
    // The delegate's answer is dropped.
    delegate(*view, outgoing, NavigationTypeOther);
  });
}
