// The Date of every request is an English IMF-fixdate in GMT, whatever the
// process locale and time zone.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <regex>

#include "platform/system/HTTPDate.h"
#include "vok/VOKTool.h"

namespace {

TEST(GMTString, EnglishAndGmtUnderForeignLocaleAndZone) {
  // VOK_TEST_LOCALE may name another non-English locale to run under.
  const char* name = std::getenv("VOK_TEST_LOCALE");
  if (name == nullptr || *name == '\0') name = "de_DE.UTF-8";
  ASSERT_NE(std::setlocale(LC_ALL, name), nullptr)
      << name << " is not available; scripts/test.sh makes it with localedef";
  std::locale::global(std::locale(name));
  setenv("TZ", "XYZ-9", 1);  // nine hours east of GMT, no zone database needed
  tzset();

  // The locale really is active: January has another name there.
  std::tm january{};
  january.tm_mon = 0;
  january.tm_mday = 1;
  january.tm_year = 126;
  char month[64];
  std::strftime(month, sizeof month, "%B", &january);
  ASSERT_STRNE(month, "January");

  const std::string date = VOKTool::getGMTString();
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, "C");
  unsetenv("TZ");
  tzset();

  static const std::regex form(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$)");
  EXPECT_TRUE(std::regex_match(date, form)) << date;
  auto parsed = vok::platform::parseHTTPDate(date);
  ASSERT_TRUE(parsed) << date;
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *parsed), std::chrono::minutes(5))
      << date;
}

TEST(GMTString, FormatsAndParsesKnownInstants) {
  struct Case {
    std::time_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1797938464, "Tue, 22 Dec 2026 11:21:04 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    auto when = std::chrono::system_clock::from_time_t(c.seconds);
    EXPECT_EQ(vok::platform::formatHTTPDate(when), c.text);
    EXPECT_EQ(vok::platform::parseHTTPDate(c.text), when) << c.text;
  }
  for (const char* bad : {"", "Tue, 22 Dec 2026 11:21:04 UTC", "Mon, 22 Dec 2026 11:21:04 GMT",
                          "Tue, 22 Foo 2026 11:21:04 GMT", "Tue, 32 Dec 2026 11:21:04 GMT"}) {
    EXPECT_FALSE(vok::platform::parseHTTPDate(bad)) << bad;
  }
}

}  // namespace
