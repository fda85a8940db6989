// Faults given on the command line (--fault RULE).
#include <gtest/gtest.h>

#include <stdexcept>

#include "emulator/FaultRule.h"

namespace vok::emulator {
namespace {

TEST(FaultRule, EachNameSetsItsPartOfTheFault) {
  const auto slow = parseFaultRule("status=503,code=SlowDown,method=PUT,target=/k$,count=3");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].kind, FaultKind::ErrorStatus);
  EXPECT_EQ(slow[0].status, 503);
  EXPECT_EQ(slow[0].errorCode, "SlowDown");
  EXPECT_EQ(slow[0].method, "PUT");
  EXPECT_EQ(slow[0].targetPattern, "/k$");
  EXPECT_EQ(slow[0].count, 3);

  const auto reset = parseFaultRule("reset-after=1048576,skip=2");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].kind, FaultKind::ResetAfterBytes);
  EXPECT_EQ(reset[0].afterBytes, 1048576u);
  EXPECT_EQ(reset[0].skip, 2);
  EXPECT_EQ(parseFaultRule("stall=250")[0].kind, FaultKind::Stall);
  EXPECT_EQ(parseFaultRule("delay=250")[0].delay, std::chrono::milliseconds(250));
}

// every=K becomes one entry per hit, each later one letting K-1 requests
// pass first: the table tries only the first entry that matches.
TEST(FaultRule, EveryKthRequestIsOneEntryPerHit) {
  const auto faults = parseFaultRule("status=503,code=SlowDown,count=3,every=2,skip=1");
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[0].skip, 1);
  EXPECT_EQ(faults[1].skip, 1);
  EXPECT_EQ(faults[2].skip, 1);
  for (const auto& f : faults) EXPECT_EQ(f.count, 1);
  const auto third = parseFaultRule("status=500,count=2,every=3");
  EXPECT_EQ(third[0].skip, 0);
  EXPECT_EQ(third[1].skip, 2);
}

TEST(FaultRule, AWrongRuleSaysWhatIsWrong) {
  struct Case {
    const char* rule;
    const char* says;
  } cases[] = {
      {"status", "no NAME=VALUE"},
      {"status=abc", "status wants a number"},
      {"status=200", "400 to 599"},
      {"reset-after=-1", "reset-after wants a number"},
      {"count=0", "count wants 1 or more"},
      {"every=0", "every wants 1 or more"},
      {"target=(", "no regular expression"},
      {"colour=red", "unknown \"colour\""},
      {"", "no NAME=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    try {
      parseFaultRule(c.rule);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vok::emulator
