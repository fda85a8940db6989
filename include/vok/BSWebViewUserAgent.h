// Learns the browser-style User-Agent string once, while the client is made:
// asks the platform's user-agent source to "load" a page and takes the
// User-Agent header from the request it is about to send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vok/VOKThreadSafety.h"
#include "vok/VOKURLRequest.h"

// Opaque; defined by the platform layer.
class VOKWebView;

class BSWebViewUserAgent : public std::enable_shared_from_this<BSWebViewUserAgent> {
 public:
  static std::shared_ptr<BSWebViewUserAgent> init();
  ~BSWebViewUserAgent();

  // Turns the current thread's event loop until the answer is there (at most
  // a few seconds; then a fallback string naming this library is used).
  std::string userAgentString();

  // Called by the web view, on the thread turning its event loop, before it
  // loads a page; stores the request's User-Agent and refuses the load.
  bool shouldStartLoadWithRequest(VOKWebView& webView, const VOKURLRequest& request,
                                  std::int64_t navigationType);

  std::optional<std::string> userAgent() const;
  void setUserAgent(std::optional<std::string> agent);

 private:
  BSWebViewUserAgent();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
