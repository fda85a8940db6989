// The probe takes the User-Agent from the request the view is about to send.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "platform/loop/RunLoop.h"
#include "platform/system/VOKWebView.h"
#include "vok/BSWebViewUserAgent.h"

namespace {

TEST(UserAgentProbe, TakesTheAgentOfTheViewsRequest) {
  auto probe = BSWebViewUserAgent::init();
  const std::string agent = probe->userAgentString();
  EXPECT_EQ(agent, VOKWebView::browserUserAgent());
  struct utsname name {};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_NE(agent.find(name.sysname), std::string::npos) << agent;
  EXPECT_NE(agent.find(name.release), std::string::npos) << agent;
  EXPECT_NE(agent.find(name.machine), std::string::npos) << agent;
  EXPECT_NE(agent.find("VOK/1.0"), std::string::npos) << agent;
  EXPECT_NE(agent.find("libcurl/"), std::string::npos) << agent;
  EXPECT_FALSE(vok::platform::RunLoop::current().hasPendingWork());
}

TEST(UserAgentProbe, ReturnsWithoutTurningTheLoopWhenTheAnswerIsThere) {
  auto probe = BSWebViewUserAgent::init();
  probe->setUserAgent("preset");
  EXPECT_EQ(probe->userAgentString(), "preset");
  // The view's event was never handled: the loop was not turned.
  auto& loop = vok::platform::RunLoop::current();
  EXPECT_TRUE(loop.hasPendingWork());
  loop.run();  // the late event finds no view and changes nothing
  EXPECT_EQ(probe->userAgent(), "preset");
}

}  // namespace
