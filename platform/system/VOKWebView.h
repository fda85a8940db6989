// Stands where an embedded browser view would be: when asked to load a page
// it makes the request a browser would send, with a browser-style
// User-Agent naming this library, the operating system and the HTTP
// library, and hands it to its delegate through the calling thread's event
// loop before "loading" (nothing is ever fetched).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vok/VOKURLRequest.h"

class VOKWebView : public std::enable_shared_from_this<VOKWebView> {
 public:
  // Returns whether the page may load; called on the loop's thread.
  using Delegate = std::function<bool(VOKWebView&, const VOKURLRequest&, std::int64_t)>;
  static constexpr std::int64_t NavigationTypeOther = 5;

  static std::shared_ptr<VOKWebView> make() {
    return std::shared_ptr<VOKWebView>(new VOKWebView());
  }

  void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
  // Posts the pre-load event to the calling thread's event loop. The event
  // does nothing once this view is gone.
  void loadRequest(const VOKURLRequest& request);

  // "Mozilla/5.0 (<sysname> <release> <machine>) VOK/<version> libcurl/<version>"
  static std::string browserUserAgent();

 private:
  VOKWebView() = default;
  Delegate delegate_;
};
