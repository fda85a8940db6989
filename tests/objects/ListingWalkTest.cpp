// A walk over listing pages ends when the store does not move on: a token
// it had before, a name that does not come after the pages before, or too
// many empty truncated pages in a row; a walk that moves on is never
// stopped.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "objects/ListingWalk.h"
#include "vok/VOKConstants.h"

namespace {

using vok::objects::ListingWalk;

// A page of objects: keys, common prefixes, and the next token (none: the
// last page).
VOKListPage objects(std::vector<std::string> keys, std::vector<std::string> prefixes = {},
                    std::string next = {}) {
  VOKListPage page;
  for (auto& key : keys) page.entries.push_back({.key = std::move(key)});
  page.commonPrefixes = std::move(prefixes);
  page.isTruncated = !next.empty();
  page.nextContinuationToken = std::move(next);
  return page;
}

// The number (from 1) of the first page the walk refuses, or 0 when it
// admits them all.
template <class Options, class Page>
std::size_t firstRefused(const Options& options, const std::vector<Page>& pages) {
  ListingWalk walk(options);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (const VOKErrorPtr error = walk.admit(pages[i])) {
      EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
      EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BAD_REPLY);
      return i + 1;
    }
  }
  return 0;
}

std::vector<VOKListPage> emptyPagesThen(int empty, const VOKListPage& last) {
  std::vector<VOKListPage> pages;
  for (int i = 0; i < empty; ++i) pages.push_back(objects({}, {}, "e" + std::to_string(i)));
  pages.push_back(last);
  return pages;
}

TEST(ListingWalk, ObjectPagesMustMoveOn) {
  struct Case {
    const char* name;
    VOKListOptions options;
    std::vector<VOKListPage> pages;
    std::size_t refused;
  };
  const std::string high("\xC3\xA9", 2);
  const std::vector<Case> cases = {
      {"keys and prefixes that rise, by bytes",
       {},
       {objects({"a", "b"}, {"c/"}, "A"), objects({"c0"}, {"d/"}, "B"), objects({high})},
       0},
      {"tokens that cycle A, B, A",
       {},
       {objects({"a"}, {}, "A"), objects({"b"}, {}, "B"), objects({"c"}, {}, "A")},
       3},
      {"the token the walk was started with",
       {.continuationToken = "S"},
       {objects({"a"}, {}, "T"), objects({"b"}, {}, "S")},
       2},
      {"a fresh token with the same keys",
       {},
       {objects({"a", "b"}, {}, "A"), objects({"a", "b"}, {}, "B")},
       2},
      {"a page starting at the last key before",
       {},
       {objects({"a", "b"}, {}, "A"), objects({"b", "c"})},
       2},
      {"a common prefix listed again", {}, {objects({"a"}, {"b/"}, "A"), objects({}, {"b/"})}, 2},
      {"a key that sorts before the last prefix",
       {},
       {objects({}, {"b/"}, "A"), objects({"a"})},
       2},
      // Signed char order would put it before "z".
      {"a byte over 0x7F after ASCII", {}, {objects({"z"}, {}, "A"), objects({high})}, 0},
      {"a byte over 0x7F before ASCII", {}, {objects({high}, {}, "A"), objects({"z"})}, 2},
      {"100 empty truncated pages", {}, emptyPagesThen(100, objects({"a"})), 0},
      {"101 empty truncated pages", {}, emptyPagesThen(101, objects({"a"})), 101},
      {"an empty page between two that move on",
       {},
       {objects({"a"}, {}, "A"), objects({}, {}, "B"), objects({"b"})},
       0},
      {"an empty page then the key before it",
       {},
       {objects({"b"}, {}, "A"), objects({}, {}, "B"), objects({"a"})},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstRefused(c.options, c.pages), c.refused);
  }
}

TEST(ListingWalk, EmptyRunsCountAgainAfterAPageWithNames) {
  std::vector<VOKListPage> pages;
  int token = 0;
  for (const char* key : {"a", "b"}) {
    for (int i = 0; i < ListingWalk::kMaxEmptyPages; ++i) {
      pages.push_back(objects({}, {}, "t" + std::to_string(++token)));
    }
    pages.push_back(objects({key}, {}, "t" + std::to_string(++token)));
  }
  EXPECT_EQ(firstRefused(VOKListOptions{}, pages), 0U);
}

VOKUploadPage uploads(std::vector<std::pair<std::string, std::string>> entries,
                      std::vector<std::string> prefixes = {}, bool truncated = false) {
  VOKUploadPage page;
  for (auto& [key, id] : entries) page.uploads.push_back({.key = key, .uploadId = id});
  page.commonPrefixes = std::move(prefixes);
  page.isTruncated = truncated;
  if (truncated) {
    page.nextKeyMarker = page.uploads.empty() ? "" : page.uploads.back().key;
    page.nextUploadIdMarker = page.uploads.empty() ? "" : page.uploads.back().uploadId;
  }
  return page;
}

TEST(ListingWalk, UploadPagesMustMoveOn) {
  struct Case {
    const char* name;
    VOKUploadListOptions options;
    std::vector<VOKUploadPage> pages;
    std::size_t refused;
  };
  const std::vector<Case> cases = {
      // Uploads of one key come in the order they began, whatever their ids.
      {"uploads of one key across pages, ids in any order",
       {},
       {uploads({{"k", "z9"}}, {}, true), uploads({{"k", "a1"}}, {}, true), uploads({{"l", "b"}})},
       0},
      {"an upload of the last key listed again",
       {},
       {uploads({{"k", "z9"}, {"k", "a1"}}, {}, true), uploads({{"k", "z9"}})},
       2},
      {"the same uploads under fresh markers",
       {},
       {uploads({{"a", "1"}, {"b", "2"}}, {}, true),
        [] {
          auto page = uploads({{"a", "1"}, {"b", "2"}}, {}, true);
          page.nextUploadIdMarker = "fresh";
          return page;
        }()},
       2},
      {"markers the walk was started with",
       {.keyMarker = "a", .uploadIdMarker = "1"},
       {[] {
         auto page = uploads({}, {}, true);
         page.nextKeyMarker = "a";
         page.nextUploadIdMarker = "1";
         return page;
       }()},
       1},
      {"a key before the last prefix", {}, {uploads({}, {"b/"}, true), uploads({{"a", "1"}})}, 2},
      {"a prefix after the last key",
       {},
       {uploads({{"a", "1"}}, {}, true), uploads({}, {"b/"})},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstRefused(c.options, c.pages), c.refused);
  }
}

}  // namespace
