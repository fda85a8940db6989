/*
 * Runs VOKTool's string and range helpers over tables of inputs and expected results. The rows
 * cover the edge cases: empty text, an empty set, multi-byte characters, embedded NULs and the
 * limits of a range. Failure messages print the input, so the row can be found.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vok/VOKTool.h"

namespace {

struct TrimCase {
  std::string text;
  std::string set;
  std::string expected;
};

TEST(TrimString, RemovesOnlyEndCharactersOfTheSet) {
  const TrimCase cases[] = {
      {"  two words  ", " ", "two words"},
      {"inner  spaces", " ", "inner  spaces"},
      {"\t padded \n", " ", "\t padded \n"},
      {" \tmixed\n ", " ", "\tmixed\n"},
      {"     ", " ", ""},
      {"", " ", ""},
      {"  kept  ", "", "  kept  "},
      {"xx-key-yy", "xy", "-key-"},
      {" \t\nall\n\t ", " \t\n", "all"},
      {"ééaé", "é", "a"},
      // "é" and "©" share their last byte; only whole characters go.
      {"a©", "é", "a©"},
      {"©a", "é", "©a"},
  };
  // The set is a collection of characters, not a prefix: "xy" strips x and y from both ends of
  // "xx-key-yy" and stops at the hyphens.
  for (const TrimCase& c : cases) {
    EXPECT_EQ(VOKTool::trimString(c.text, c.set), c.expected)
        << "'" << c.text << "' set '" << c.set << "'";
  }
}

TEST(IsEmptyString, TrueOnlyForNothingOrNoCharacters) {
  EXPECT_TRUE(VOKTool::isEmptyString(std::nullopt));
  EXPECT_TRUE(VOKTool::isEmptyString(std::string()));
  EXPECT_FALSE(VOKTool::isEmptyString(std::string(" ")));
  // A single NUL counts as a character here, whereas urlEncode below stops at one.
  EXPECT_FALSE(VOKTool::isEmptyString(std::string(1, '\0')));
}

TEST(UrlEncode, KeepsUnreservedAndEscapesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "a+b"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"*", "%2A"},
      {"\xC3\xA9", "%C3%A9"},  // U+00E9
      {"+/=:", "%2B%2F%3D%3A"},
      {"100%", "100%25"},
      {"", ""},
      {std::string("ab\0cd", 5), "ab"},
  };
  // Escaping works byte by byte with uppercase hex, and a space becomes a plus sign, not %20.
  for (const auto& [text, encoded] : cases) EXPECT_EQ(VOKTool::urlEncode(text), encoded) << text;
}

TEST(IsLegalRangeFrom, BothNonNegativeAndOrdered) {
  struct Case {
    std::int64_t begin, end;
    bool legal;
  };
  // Equal ends are legal because they name one byte.
  const Case cases[] = {
      {0, 0, true},   {0, 99, true},  {5, 5, true},    {6, 5, false},
      {-1, 5, false}, {0, -1, false}, {-2, -1, false}, {INT64_MAX, INT64_MAX, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VOKTool::isLegalRangeFrom(c.begin, c.end), c.legal) << c.begin << "-" << c.end;
  }
}

}  // namespace
