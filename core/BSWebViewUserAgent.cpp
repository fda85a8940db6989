#include "vok/BSWebViewUserAgent.h"

#include <chrono>

#include "platform/loop/RunLoop.h"
#include "platform/system/VOKWebView.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"

namespace {
// The view answers through the loop at once; the bound only keeps a client
// from never being made should that ever change.
constexpr auto kProbeWait = std::chrono::seconds(5);
constexpr const char* kProbePage = "about:blank";
}  // namespace

struct BSWebViewUserAgent::Impl {
  // The view being asked and what it answered.
  struct State {
    std::shared_ptr<VOKWebView> webView;
    std::optional<std::string> userAgent;
  };
  vok::Locked<State> state;
};

std::shared_ptr<BSWebViewUserAgent> BSWebViewUserAgent::init() {
  return std::shared_ptr<BSWebViewUserAgent>(new BSWebViewUserAgent());
}

BSWebViewUserAgent::BSWebViewUserAgent() : impl_(std::make_unique<Impl>()) {}

BSWebViewUserAgent::~BSWebViewUserAgent() = default;

std::string BSWebViewUserAgent::userAgentString() {
  auto view = VOKWebView::make();
  std::weak_ptr<BSWebViewUserAgent> weak = weak_from_this();
  view->setDelegate(
      [weak](VOKWebView& webView, const VOKURLRequest& request, std::int64_t navigationType) {
        auto self = weak.lock();
        return self ? self->shouldStartLoadWithRequest(webView, request, navigationType) : false;
      });
  impl_->state.with([&](Impl::State& state) { state.webView = view; });
  view->loadRequest(VOKURLRequest(kProbePage));

  auto& loop = vok::platform::RunLoop::current();
  const auto deadline = vok::platform::RunLoop::Clock::now() + kProbeWait;
  std::optional<std::string> agent = userAgent();
  while (!agent && vok::platform::RunLoop::Clock::now() < deadline) {
    loop.runMode(deadline);
    agent = userAgent();
  }
  // An event of the view still waiting on the loop now finds no view.
  impl_->state.with([](Impl::State& state) { state.webView.reset(); });
  if (agent) return *agent;
  VOKLog::LogD("no user agent from the web view; using the library's own");
  return "Mozilla/5.0 (compatible) VOK/1.0";
}

bool BSWebViewUserAgent::shouldStartLoadWithRequest(VOKWebView&, const VOKURLRequest& request,
                                                    std::int64_t) {
  if (auto agent = request.valueForHTTPHeaderField(HTTP_HEADER_FIELD_USER_AGENT)) {
    setUserAgent(std::move(agent));
  }
  // Refuses the load in every case: the header is all that is wanted from it.
  return false;
}

std::optional<std::string> BSWebViewUserAgent::userAgent() const {
  return impl_->state.with([](const Impl::State& state) { return state.userAgent; });
}

void BSWebViewUserAgent::setUserAgent(std::optional<std::string> agent) {
  impl_->state.with([&](Impl::State& state) { state.userAgent = std::move(agent); });
}
