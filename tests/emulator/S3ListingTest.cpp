// Under the S3 profile: object listings (V2 and V1), upload listings and
// part listings, page by page.
#include <gtest/gtest.h>

#include <regex>

#include "PlainHttp.h"
#include "S3Emulator.h"

namespace vok::emulator::testing {
namespace {

// The texts of every <element> in a document, in order.
std::vector<std::string> all(const std::string& doc, const std::string& element) {
  std::vector<std::string> out;
  const std::regex re("<" + element + ">([^<]*)</" + element + ">");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// What a listing page shows: its names, then its common prefixes.
std::vector<std::string> shown(const std::string& doc, const std::string& nameElement) {
  auto names = all(doc, nameElement);
  const std::regex re("<CommonPrefixes><Prefix>([^<]*)</Prefix></CommonPrefixes>");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), re); it != std::sregex_iterator();
       ++it) {
    names.push_back("prefix " + std::string((*it)[1]));
  }
  return names;
}

using Names = std::vector<std::string>;

TEST(S3Listing, ObjectListingsPageByEveryParameter) {
  S3Emulator s3;
  s3.createBucket("list");
  for (const std::string k : {"a", "b/1", "b/2", "b/3", "c d", "c+d", "e/f/g"}) {
    s3.emu().putObject("list", k, k);
  }
  struct Case {
    std::string query;
    Names names;
    bool truncated;
    std::vector<std::string> holds;
  } cases[] = {
      {"list-type=2",
       {"a", "b/1", "b/2", "b/3", "c d", "c+d", "e/f/g"},
       false,
       {"<KeyCount>7</KeyCount>", "<MaxKeys>1000</MaxKeys>"}},
      {"list-type=2&prefix=b/", {"b/1", "b/2", "b/3"}, false, {"<Prefix>b/</Prefix>"}},
      {"list-type=2&delimiter=/",
       {"a", "c d", "c+d", "prefix b/", "prefix e/"},
       false,
       {"<KeyCount>5</KeyCount>", "<Delimiter>/</Delimiter>"}},
      {"list-type=2&max-keys=2", {"a", "b/1"}, true, {"<NextContinuationToken>"}},
      {"list-type=2&max-keys=0", {}, false, {"<KeyCount>0</KeyCount>"}},
      {"list-type=2&start-after=b/2",
       {"b/3", "c d", "c+d", "e/f/g"},
       false,
       {"<StartAfter>b/2</StartAfter>"}},
      {"list-type=2&prefix=e/&delimiter=/", {"prefix e/f/"}, false, {}},
      {"list-type=2&encoding-type=url&prefix=c",
       {"c%20d", "c%2Bd"},
       false,
       {"<EncodingType>url</EncodingType>"}},
      {"marker=b/1&max-keys=2",
       {"b/2", "b/3"},
       true,
       {"<Marker>b/1</Marker>", "<NextMarker>b/3</NextMarker>"}},
      {"delimiter=/&max-keys=2", {"a", "prefix b/"}, true, {"<NextMarker>b/</NextMarker>"}},
      {"prefix=zzz", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = s3.get("list?" + c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(shown(reply.body, "Key"), c.names);
    EXPECT_EQ(reply.xml("IsTruncated"), c.truncated ? "true" : "false");
    for (const auto& t : c.holds) EXPECT_NE(reply.body.find(t), std::string::npos) << t;
  }
  // Followed page by page, V2 by token and V1 by marker show each name once.
  for (const bool v2 : {true, false}) {
    SCOPED_TRACE(v2 ? "V2" : "V1");
    Names seen;
    std::string next;
    for (int page = 0; page < 20; ++page) {
      std::string q = v2 ? "list-type=2&delimiter=/&max-keys=1" : "delimiter=/&max-keys=1";
      if (!next.empty()) q += (v2 ? "&continuation-token=" : "&marker=") + next;
      const auto reply = s3.get("list?" + q);
      for (const auto& n : shown(reply.body, "Key")) seen.push_back(n);
      if (reply.xml("IsTruncated") != "true") break;
      next = reply.xml(v2 ? "NextContinuationToken" : "NextMarker");
      // Tokens are Base64 and markers keys: both go into the query encoded.
      std::string encoded;
      for (const char ch : next) {
        if (std::isalnum(static_cast<unsigned char>(ch))) {
          encoded += ch;
        } else {
          char hex[4];
          std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
          encoded += hex;
        }
      }
      next = encoded;
    }
    EXPECT_EQ(seen, (Names{"a", "prefix b/", "c d", "c+d", "prefix e/"}));
  }
  EXPECT_EQ(s3.get("list?list-type=2&continuation-token=%21%21").xml("Code"), "InvalidArgument");
  EXPECT_EQ(s3.get("list?list-type=2&encoding-type=xml").status, 400);
}

std::string initiate(S3Emulator& s3, const std::string& path) {
  const auto reply = send("POST", s3.url(path + "?uploads"));
  EXPECT_EQ(reply.status, 200);
  return reply.xml("UploadId");
}

TEST(S3Listing, UploadListingsPageByKeyAndUploadId) {
  S3Emulator s3;
  s3.createBucket("ups");
  const std::string a1 = initiate(s3, "ups/u/a"), a2 = initiate(s3, "ups/u/a");
  const std::string b = initiate(s3, "ups/u/b"), v = initiate(s3, "ups/v");
  struct Case {
    std::string query;
    Names ids;  // upload ids, then "prefix P" for common prefixes
    bool truncated;
    std::vector<std::string> holds;
  } cases[] = {
      {"", {a1, a2, b, v}, false, {"<MaxUploads>1000</MaxUploads>"}},
      {"&max-uploads=2",
       {a1, a2},
       true,
       {"<NextKeyMarker>u/a</NextKeyMarker>", "<NextUploadIdMarker>" + a2 + "<"}},
      {"&key-marker=u/a", {b, v}, false, {"<KeyMarker>u/a</KeyMarker>"}},
      {"&key-marker=u/a&upload-id-marker=" + a1,
       {a2, b, v},
       false,
       {"<UploadIdMarker>" + a1 + "<"}},
      {"&prefix=u/", {a1, a2, b}, false, {}},
      {"&delimiter=/", {v, "prefix u/"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = s3.get("ups?uploads" + c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(shown(reply.body, "UploadId"), c.ids);
    EXPECT_EQ(reply.xml("IsTruncated"), c.truncated ? "true" : "false");
    for (const auto& t : c.holds) EXPECT_NE(reply.body.find(t), std::string::npos) << t;
  }
}

TEST(S3Listing, PartListingsPageByPartNumber) {
  S3Emulator s3;
  s3.createBucket("parts");
  const std::string id = initiate(s3, "parts/a%20b");
  for (const int n : {5, 1, 3, 2}) {
    ASSERT_EQ(s3.put("parts/a%20b?partNumber=" + std::to_string(n) + "&uploadId=" + id,
                     std::string(static_cast<std::size_t>(n), 'p'))
                  .status,
              200);
  }
  struct Case {
    std::string query;
    Names numbers;
    bool truncated;
    std::string next;
    long status = 200;
  } cases[] = {
      {"", {"1", "2", "3", "5"}, false, "5"},
      {"&max-parts=2", {"1", "2"}, true, "2"},
      {"&part-number-marker=2", {"3", "5"}, false, "5"},
      {"&part-number-marker=2&max-parts=1", {"3"}, true, "3"},
      {"&part-number-marker=5", {}, false, "0"},
      {"&max-parts=x", {}, false, "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = s3.get("parts/a%20b?uploadId=" + id + c.query);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) continue;
    EXPECT_EQ(all(reply.body, "PartNumber"), c.numbers);
    EXPECT_EQ(reply.xml("IsTruncated"), c.truncated ? "true" : "false");
    EXPECT_EQ(reply.xml("NextPartNumberMarker"), c.next);
    EXPECT_EQ(reply.xml("Key"), "a b");
  }
  const auto sizes = all(s3.get("parts/a%20b?uploadId=" + id).body, "Size");
  EXPECT_EQ(sizes, (Names{"1", "2", "3", "5"}));
  EXPECT_EQ(s3.get("parts/a%20b?uploadId=" + id + "&encoding-type=url").xml("Key"), "a%20b");
  EXPECT_EQ(s3.get("parts/a%20b?uploadId=nosuch").xml("Code"), "NoSuchUpload");
  EXPECT_EQ(s3.get("parts/other?uploadId=" + id).xml("Code"), "NoSuchUpload");
}

}  // namespace
}  // namespace vok::emulator::testing
