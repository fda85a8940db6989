// Listing a bucket's objects and its open multipart uploads, page by page,
// in both addressing styles, signed and not.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EmulatorEnvironment.h"
#include "PlainHttp.h"
#include "TempDir.h"

namespace vok::emulator::testing {
namespace {

// Every text of <name> in the document, in order.
std::vector<std::string> allOf(const std::string& doc, const std::string& name) {
  std::vector<std::string> out;
  // The name is matched together with its angle brackets, so "Key" does not pick up KeyCount, and
  // an element written with attributes is not found.
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  for (auto at = doc.find(open); at != std::string::npos; at = doc.find(open, at)) {
    at += open.size();
    const auto end = doc.find(close, at);
    // A missing closing tag ends the search; the texts found before it are still returned.
    if (end == std::string::npos) break;
    out.push_back(doc.substr(at, end - at));
  }
  return out;
}

// Searches in two steps, so that a Prefix element outside CommonPrefixes is not taken for a
// rolled-up one. A CommonPrefixes without a Prefix inside makes at(0) throw, which fails the test.
std::vector<std::string> commonPrefixes(const std::string& doc) {
  std::vector<std::string> out;
  for (const auto& p : allOf(doc, "CommonPrefixes")) out.push_back(allOf(p, "Prefix").at(0));
  return out;
}

// Undoes percent-encoding and nothing else: "m%01" becomes an m and the byte 0x01, while a plus
// sign stays a plus sign.
std::string decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must still be there, so a percent sign among the last two characters is copied
    // as it stands. If no hex digit follows the percent sign, stoi throws.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Letters, digits and the four marks tested below pass unchanged and other bytes become a percent
// sign and two hex digits, so "a/1" gives "a%2F1". Markers and page tokens go through here, since
// a raw "&" or "+" in them would change the query's meaning.
std::string queryEncoded(const std::string& s) {
  std::string out;
  for (const char ch : s) {
    // A plain char can be negative for a byte such as 0xC3. That is outside what isalnum accepts,
    // and %02X would print it with eight digits instead of two.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      // Room for the percent sign, two digits and the terminating zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The helpers talk to the one shared emulator, which is reset before each test. They are static
// because they keep no state in the fixture.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override { vok::test::resetEmulator(); }
  Emulator& emu() { return vok::test::emulator(); }
  // The query is appended as given, so callers encode it first. For bucket "bad" and query
  // "versions" the result ends in "/?versions" on host bad.localhost, or in "/bad?versions" on
  // localhost with pathStyle.
  static std::string bucketUrl(const std::string& bucket, const std::string& query,
                               bool pathStyle = false) {
    const std::string port = std::to_string(vok::test::emulator().port());
    return pathStyle ? "http://localhost:" + port + "/" + bucket + "?" + query
                     : "http://" + bucket + ".localhost:" + port + "/?" + query;
  }
  // Follows every page of a listing; the keys (url-decoded) in order.
  static std::vector<std::string> walk(const std::string& bucket, const std::string& query, bool v2,
                                       int& pages) {
    std::vector<std::string> keys;
    std::string next;
    // Counts the pages answered with 200; a failed request leaves it unchanged.
    pages = 0;
    for (;;) {
      // Asking for url encoding lets keys with control characters come through the XML intact;
      // decoded() turns them back below.
      std::string q = query + "&encoding-type=url";
      if (v2)
        q += "&list-type=2" + (next.empty() ? "" : "&continuation-token=" + queryEncoded(next));
      if (!v2 && !next.empty()) q += "&marker=" + queryEncoded(next);
      const auto reply = send("GET", bucketUrl(bucket, q));
      EXPECT_EQ(reply.status, 200) << reply.body;
      // The bound ends a listing whose marker does not advance. On the 101st page the loop stops
      // before that page's entries are added.
      if (reply.status != 200 || ++pages > 100) break;
      for (const auto& k : allOf(reply.body, "Key")) keys.push_back(decoded(k));
      // The parentheses keep a rolled-up prefix apart from a key of the same text: "(a/)" is a
      // prefix, "a/" would be an object.
      for (const auto& p : commonPrefixes(reply.body)) keys.push_back("(" + decoded(p) + ")");
      if (reply.xml("IsTruncated") != "true") break;
      // The version 2 token is passed back exactly as received. NextMarker is a key and so arrives
      // url-encoded; it is decoded here and encoded again for the next request.
      next = v2 ? reply.xml("NextContinuationToken") : decoded(reply.xml("NextMarker"));
      // This must be an EXPECT, since gtest's ASSERT macros need a function returning void. An
      // empty marker would ask for the first page again, until the page bound stops the loop.
      EXPECT_FALSE(next.empty());
    }
    return keys;
  }
};

TEST_F(ListingTest, ObjectsPageByPageWithPrefixesAndDelimiters) {
  // The keys mix nested prefixes, a space against a plus sign, a control character and a two-byte
  // UTF-8 letter. The literal with \x01 is split because the c of "ctl" is a hex digit and would
  // otherwise be read as part of the escape.
  const std::vector<std::string> keys = {"a/1",
                                         "a/2",
                                         "a/b/3",
                                         "a/b/4",
                                         "b",
                                         "c d",
                                         "c+d",
                                         "\x01"
                                         "ctl",
                                         "\xC3\xA9",
                                         "z/9"};
  for (const auto& k : keys) emu().putObject("listed", k, "v-" + k);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  // Expected entries are written the way walk() returns them, with prefixes in parentheses. At the
  // delimiter the four keys under a/ and the one under z/ shrink to two entries, so ten keys
  // become seven.
  struct Case {
    std::string name, query;
    std::vector<std::string> listed;
  } cases[] = {
      {"everything", "", sorted},
      {"under a prefix", "prefix=a%2F", {"a/1", "a/2", "a/b/3", "a/b/4"}},
      {"rolled up at the delimiter",
       "delimiter=%2F",
       {"\x01"
        "ctl",
        "b", "c d", "c+d", "\xC3\xA9", "(a/)", "(z/)"}},
      {"prefix and delimiter", "prefix=a%2F&delimiter=%2F", {"a/1", "a/2", "(a/b/)"}},
      {"nothing under the prefix", "prefix=nope", {}},
  };
  for (const auto& c : cases) {
    for (const bool v2 : {false, true}) {
      // Sizes 1 and 2 force the listing over several pages, while 1000 fits it all on one.
      for (const std::string size : {"1", "2", "1000"}) {
        SCOPED_TRACE(c.name + (v2 ? " v2" : " v1") + " max-keys=" + size);
        int pages = 0;
        auto listed =
            walk("listed", "max-keys=" + size + (c.query.empty() ? "" : "&" + c.query), v2, pages);
        // Pages give keys in order and common prefixes after them; across
        // pages the whole set, each once.
        std::vector<std::string> want = c.listed;
        // Both sides are sorted because the parentheses, and prefixes listed after the keys of
        // their page, give an order that depends on the page size.
        std::sort(listed.begin(), listed.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(listed, want);
        // With one entry to a page, a rolled-up prefix counts like a key: seven entries take seven
        // pages, with no empty page at the end. An empty listing still takes one page, hence the
        // max.
        if (size == "1") {
          EXPECT_EQ(pages, std::max<int>(1, static_cast<int>(c.listed.size())));
        }
      }
    }
  }
}

TEST_F(ListingTest, EntriesCarrySizeETagAndDateAndEchoTheQuery) {
  emu().putObject("entries", "k", "12345");
  emu().putObject("entries", "l", "");
  // "a" sorts before both keys, so the first page holds k and max-keys=1 leaves l for the second.
  const auto reply = send("GET", bucketUrl("entries", "list-type=2&max-keys=1&start-after=a"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"),
            std::string::npos);
  EXPECT_EQ(reply.header("Content-Type"), "application/xml");
  EXPECT_EQ(reply.xml("Name"), "entries");
  EXPECT_EQ(reply.xml("Key"), "k");
  EXPECT_EQ(reply.xml("Size"), "5");
  // The ETag's own quotes are escaped in the XML, and the helper hands back the text without
  // unescaping it.
  EXPECT_EQ(reply.xml("ETag"), "&quot;" + md5Hex("12345") + "&quot;");
  // The time changes from run to run, so just the length of the format, 24 characters, is
  // compared.
  EXPECT_EQ(reply.xml("LastModified").size(), std::string("2026-12-22T11:21:04.000Z").size());
  EXPECT_EQ(reply.xml("MaxKeys"), "1");
  EXPECT_EQ(reply.xml("KeyCount"), "1");
  EXPECT_EQ(reply.xml("StartAfter"), "a");
  EXPECT_EQ(reply.xml("IsTruncated"), "true");
  const std::string token = reply.xml("NextContinuationToken");
  ASSERT_FALSE(token.empty());
  // The second page is asked for in path style with a token obtained in virtual-host style, and
  // without start-after: the token alone must say where to go on.
  const auto rest = send(
      "GET", bucketUrl("entries", "list-type=2&continuation-token=" + queryEncoded(token), true));
  EXPECT_EQ(rest.xml("Key"), "l");
  EXPECT_EQ(rest.xml("Size"), "0");
  EXPECT_EQ(rest.xml("ContinuationToken"), token);
  EXPECT_EQ(rest.xml("IsTruncated"), "false");
  EXPECT_EQ(rest.xml("NextContinuationToken"), "");
  // Version 1 pages by marker; a key that no XML document may hold is
  // shown exactly only url-encoded.
  emu().putObject("entries", "m\x01", "");
  // The marker itself is left out: listing after l begins with the key m followed by 0x01.
  const auto v1 = send("GET", bucketUrl("entries", "marker=l&encoding-type=url", true));
  EXPECT_EQ(v1.xml("Marker"), "l");
  EXPECT_EQ(v1.xml("Key"), "m%01");
  EXPECT_EQ(v1.xml("EncodingType"), "url");
  // Without url encoding the control character is replaced by U+FFFD, whose UTF-8 bytes are EF BF
  // BD.
  EXPECT_EQ(send("GET", bucketUrl("entries", "marker=l")).xml("Key"), "m\xEF\xBF\xBD");
  // A bucket that this test put nothing into lists as empty and not as an error.
  EXPECT_EQ(send("GET", bucketUrl("empty-bucket", "")).xml("IsTruncated"), "false");
}

TEST_F(ListingTest, BadListingQueriesAreRefused) {
  struct Case {
    std::string name, url;
    long status;
    std::string code;
  } cases[] = {
      {"page size not a number", bucketUrl("bad", "max-keys=ten"), 400, "InvalidArgument"},
      {"unknown encoding", bucketUrl("bad", "encoding-type=xml"), 400, "InvalidArgument"},
      {"unknown list type", bucketUrl("bad", "list-type=3"), 400, "InvalidArgument"},
      {"token that is not one", bucketUrl("bad", "list-type=2&continuation-token=%21"), 400,
       "InvalidArgument"},
      {"upload page size not a number", bucketUrl("bad", "uploads&max-uploads=x"), 400,
       "InvalidArgument"},
      {"listing query on an object", objectUrl("bad", "k?prefix=a"), 400, "InvalidArgument"},
      {"unknown parameter", bucketUrl("bad", "versions"), 400, "InvalidArgument"},
      {"listing by POST", bucketUrl("bad", "uploads"), 400, "InvalidRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name also picks the method, so renaming that case without changing this line would
    // send it as a GET.
    const auto reply = send(c.name == "listing by POST" ? "POST" : "GET", c.url);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.xml("Code"), c.code);
  }
}

TEST_F(ListingTest, OpenUploadsListPageByPageAndGoOnceAbortedOrCompleted) {
  // A bucket of its own each run: uploads outlive a test on the shared emulator.
  static int run = 0;
  const std::string ups = "ups-" + std::to_string(++run);
  const auto initiate = [&](const std::string& key) {
    return send("POST", objectUrl(ups, key + "?uploads")).xml("UploadId");
  };
  // Two uploads share the key x to test their order and the upload id marker. Since w is initiated
  // last yet expected first, the list must be sorted by key. The declarators run from left to
  // right, so x1 is older than x2.
  const std::string x1 = initiate("x"), x2 = initiate("x"), yz = initiate("y/z"),
                    other = initiate("w");
  emu().putObject(ups, "x", "an object is no upload");
  const auto all = send("GET", bucketUrl(ups, "uploads"));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_NE(all.body.find("<ListMultipartUploadsResult "), std::string::npos);
  EXPECT_EQ(all.xml("Bucket"), ups);
  EXPECT_EQ(allOf(all.body, "Key"), (std::vector<std::string>{"w", "x", "x", "y/z"}));
  // One key's uploads in the order they were initiated.
  EXPECT_EQ(allOf(all.body, "UploadId"), (std::vector<std::string>{other, x1, x2, yz}));
  EXPECT_EQ(allOf(all.body, "Initiated").size(), 4u);
  EXPECT_EQ(all.xml("IsTruncated"), "false");

  // Pages of one, by key marker and upload id marker, path style.
  std::vector<std::string> ids;
  std::string keyMarker, idMarker;
  // Two pages are expected: x1 with both markers, then x2 with IsTruncated false. The limit of ten
  // stops a listing that does not move on.
  for (int page = 0; page < 10; ++page) {
    std::string q = "uploads&max-uploads=1&prefix=x";
    // Both uploads have the key x, so the key marker alone cannot tell where the second page
    // begins.
    if (!keyMarker.empty()) q += "&key-marker=" + keyMarker + "&upload-id-marker=" + idMarker;
    const auto reply = send("GET", bucketUrl(ups, q, true));
    ASSERT_EQ(reply.status, 200);
    for (const auto& id : allOf(reply.body, "UploadId")) ids.push_back(id);
    if (reply.xml("IsTruncated") != "true") break;
    keyMarker = reply.xml("NextKeyMarker");
    idMarker = reply.xml("NextUploadIdMarker");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{x1, x2}));

  const auto rolled = send("GET", bucketUrl(ups, "uploads&delimiter=%2F"));
  EXPECT_EQ(commonPrefixes(rolled.body), std::vector<std::string>{"y/"});
  EXPECT_EQ(allOf(rolled.body, "Key"), (std::vector<std::string>{"w", "x", "x"}));

  // Aborted and completed uploads are gone from the list.
  EXPECT_EQ(send("DELETE", objectUrl(ups, "x?uploadId=" + x1)).status, 204);
  // Completing with an empty part list is enough to close the upload, so no part has to be sent
  // first.
  EXPECT_EQ(send("POST", objectUrl(ups, "w?uploadId=" + other), {},
                 std::string("<CompleteMultipartUpload></CompleteMultipartUpload>"))
                .status,
            200);
  EXPECT_EQ(allOf(send("GET", bucketUrl(ups, "uploads")).body, "UploadId"),
            (std::vector<std::string>{x2, yz}));
}

TEST_F(ListingTest, SignedListingsSignTheBucketAndOnlyTheSubresource) {
  emu().setBucketAccess("signed-list", BucketAccess::Private);
  emu().putObject("signed-list", "a", "1");
  // The signed resource is a parameter of its own, separate from the query sent, so that a case
  // can sign something other than what it requests.
  const auto signedGet = [](const std::string& query, const std::string& resource) {
    // The same string is signed and sent as the Date header; taking the time twice could give two
    // values and a signature that does not match.
    const std::string date = httpDate();
    const std::string sig =
        hmacSha1Base64(vok::test::kSecretAccessKey, "GET\n\n\n" + date + "\n" + resource);
    return send("GET", bucketUrl("signed-list", query),
                {"Authorization: VOK " + std::string(vok::test::kAccessKeyId) + ":" + sig,
                 "Date: " + date});
  };
  // The uploads sub-resource must be part of the signed resource, while prefix and max-keys must
  // stay out of it. Each rule has one case that keeps it and one that breaks it and gets 403.
  struct Case {
    std::string name, query, resource;
    long status;
  } cases[] = {
      {"objects", "prefix=a&max-keys=5", "/signed-list/", 200},
      {"objects signed with their query", "prefix=a", "/signed-list/?prefix=a", 403},
      {"uploads", "uploads&prefix=a", "/signed-list/?uploads", 200},
      {"uploads signed without the sub-resource", "uploads", "/signed-list/", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signedGet(c.query, c.resource).status, c.status);
  }
  // With no signature at all, the private bucket refuses the listing.
  EXPECT_EQ(send("GET", bucketUrl("signed-list", "")).status, 403);
}

TEST(ListingDataDirTest, ObjectsListAfterARestart) {
  // Declared before the emulators and so destroyed after them; the folder outlasts both.
  TempDir dir;
  EmulatorOptions o;
  o.dataDir = (dir.path() / "data").string();
  {
    // The inner scope destroys this emulator before the next one opens the same data directory.
    Emulator emu(o);
    emu.start();
    emu.putObject("kept", "b", "2");
    emu.putObject("kept", "a", "1");
    emu.putObject("kept", "gone", "3");
    emu.putObject("other", "c", "4");
  }
  Emulator emu(o);
  emu.start();
  // The port is read from the second emulator after its start, as it need not be the first one's.
  const std::string url = "http://kept.localhost:" + std::to_string(emu.port()) + "/?list-type=2";
  // Deleting an object written before the restart shows that restored objects can be changed as
  // well as listed.
  ASSERT_EQ(send("DELETE", "http://kept.localhost:" + std::to_string(emu.port()) + "/gone").status,
            204);
  const auto reply = send("GET", url);
  // The order is by key although b was stored first, and c stays out because it belongs to another
  // bucket.
  EXPECT_EQ(allOf(reply.body, "Key"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(allOf(reply.body, "Size"), (std::vector<std::string>{"1", "1"}));
}

}  // namespace
}  // namespace vok::emulator::testing
