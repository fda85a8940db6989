// Multipart uploads: initiate, parts, completion and its errors, abort, and
// uploads kept in a data directory across restarts.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "EmulatorEnvironment.h"
#include "PlainHttp.h"
#include "TempDir.h"
#include "emulator/Emulator.h"

namespace vok::emulator::testing {
namespace {

// Parts are written in the order given, with no sorting or check for duplicates, so tests can also
// build lists that must be refused. ETags go in as they are, quoted or bare.
std::string completeBody(const std::vector<std::pair<int, std::string>>& parts) {
  std::string xml = "<CompleteMultipartUpload>\n";
  for (const auto& [n, etag] : parts) {
    xml += "<Part>\n<PartNumber>" + std::to_string(n) + "</PartNumber>\n<ETag>" + etag +
           "</ETag>\n</Part>\n";
  }
  return xml + "</CompleteMultipartUpload>";
}

// Expects an even number of hex digits: the 32 digits of an MD5 give 16 bytes. Text that is not
// hex makes stoi throw.
std::string hexToBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Quoted: the MD5 of the parts' binary MD5s, "-" and the part count.
std::string multipartEtag(const std::vector<std::string>& parts) {
  std::string digests;
  // The binary digests are joined, not their hex text: three parts give 48 bytes to hash, and the
  // tag then ends in "-3".
  for (const auto& p : parts) digests += hexToBytes(md5Hex(p));
  return "\"" + md5Hex(digests) + "-" + std::to_string(parts.size()) + "\"";
}

// The request helpers build their addresses through url(), so a derived fixture that sets port_
// redirects all of them to its own emulator.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override { vok::test::resetEmulator(); }

  // On the shared emulator unless a test runs its own.
  std::string url(const std::string& keyAndQuery) const {
    if (port_ == 0) return objectUrl("mp", keyAndQuery);
    return "http://mp.localhost:" + std::to_string(port_) + "/" + keyAndQuery;
  }
  // A failed check is recorded but does not stop the test, so the returned id may be empty. The
  // key is compared with the raw XML text, which suits keys without characters that XML escapes.
  std::string initiate(const std::string& key, std::vector<std::string> headers = {}) {
    auto reply = send("POST", url(key + "?uploads"), std::move(headers));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.xml("Bucket"), "mp");
    EXPECT_EQ(reply.xml("Key"), key);
    return reply.xml("UploadId");
  }
  // For parts that must be accepted: it sends a matching digest and expects 200. Tests of refused
  // parts call send() directly. The ETag comes back with its quotes, ready for completeBody().
  std::string part(const std::string& key, int n, const std::string& id, const std::string& data) {
    auto reply = send("PUT", url(key + "?partNumber=" + std::to_string(n) + "&uploadId=" + id),
                      {"Content-Md5: " + md5Base64(data)}, data);
    EXPECT_EQ(reply.status, 200);
    return reply.header("ETag");
  }
  // The status is left to the caller, because refused completions go through here too.
  HttpReply complete(const std::string& key, const std::string& id, const std::string& body) {
    return send("POST", url(key + "?uploadId=" + id), {}, body);
  }

  // Zero stands for the shared emulator.
  int port_ = 0;
};

TEST_F(MultipartTest, AssemblesListedPartsInOrderWithInitiateMetadata) {
  const std::string id =
      initiate("big.bin", {"Content-Type: application/x-big", "x-vok-meta-origin: test"});
  ASSERT_FALSE(id.empty());
  // In the finished object a takes bytes 0 to 299999, b 300000 to 300002 and c 300003 to 370002.
  // Range 299998-300004 therefore covers two bytes of a, all of b and two of c.
  const std::string a(300000, 'a'), b = "bbb", c(70000, 'c');
  const std::string ea = part("big.bin", 1, id, a);
  const std::string eb = part("big.bin", 2, id, b);
  const std::string ec = part("big.bin", 3, id, c);
  EXPECT_EQ(ea, "\"" + md5Hex(a) + "\"");
  part("big.bin", 2, id, b);  // a part sent twice replaces itself

  auto reply = complete("big.bin", id, completeBody({{1, ea}, {2, eb}, {3, ec}}));
  EXPECT_EQ(reply.status, 200);
  const std::string etag = multipartEtag({a, b, c});
  // Completion returns the ETag inside XML, so the outer quotes are cut off and put back in
  // escaped form.
  EXPECT_EQ(reply.xml("ETag"), "&quot;" + etag.substr(1, etag.size() - 2) + "&quot;");

  auto get = send("GET", objectUrl("mp", "big.bin"));
  // Compared through EXPECT_TRUE, so a mismatch does not print two strings of 370003 bytes.
  EXPECT_TRUE(get.body == a + b + c);
  EXPECT_EQ(get.header("ETag"), etag);
  EXPECT_EQ(get.header("Content-Type"), "application/x-big");
  EXPECT_EQ(get.header("x-vok-meta-origin"), "test");
  // Ranges that cross from one part into the next, and one inside a part.
  for (const auto& [range, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"299998-300004", "aabbbcc"}, {"300001-300001", "b"}, {"369999-370002", "cccc"}}) {
    auto ranged = send("GET", objectUrl("mp", "big.bin"), {"Range: bytes=" + range});
    EXPECT_EQ(ranged.status, 206) << range;
    EXPECT_EQ(ranged.body, bytes) << range;
  }
  // The upload is gone once complete.
  EXPECT_EQ(complete("big.bin", id, completeBody({{1, ea}})).xml("Code"), "NoSuchUpload");
}

TEST_F(MultipartTest, EmptyPartListMakesAnEmptyObject) {
  const std::string id = initiate("empty");
  auto reply = complete("empty", id, "<CompleteMultipartUpload>\n</CompleteMultipartUpload>");
  EXPECT_EQ(reply.status, 200);
  // The object is read straight from the emulator, and the ASSERT below guards the dereference
  // that follows it.
  const auto stored = vok::test::emulator().object("mp", "empty");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, "");
}

TEST_F(MultipartTest, CompletionErrors) {
  const std::string id = initiate("k");
  const std::string e1 = part("k", 1, id, "one");
  const std::string e2 = part("k", 2, id, "two");
  // All cases but the first aim at the same open upload, so each refusal must leave it usable for
  // the next. Part 3 was never sent, the wrong ETag is part 2's given for part 1, and a repeated
  // number fails because part numbers must strictly rise.
  struct Case {
    std::string name, uploadId, body;
    long status;
    std::string code;
  } cases[] = {
      {"unknown upload", "nope", completeBody({{1, e1}}), 404, "NoSuchUpload"},
      {"unknown part", id, completeBody({{1, e1}, {3, e2}}), 400, "InvalidPart"},
      {"wrong etag", id, completeBody({{1, e2}}), 400, "InvalidPart"},
      {"descending", id, completeBody({{2, e2}, {1, e1}}), 400, "InvalidPartOrder"},
      {"repeated number", id, completeBody({{1, e1}, {1, e1}}), 400, "InvalidPartOrder"},
      {"not xml", id, "<CompleteMultipartUpload><Part>", 400, "MalformedXML"},
      {"no body", id, "", 400, "MalformedXML"},
      {"wrong root", id, "<Other/>", 400, "MalformedXML"},
      {"part without etag", id,
       "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part>"
       "</CompleteMultipartUpload>",
       400, "MalformedXML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = complete("k", c.uploadId, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.xml("Code"), c.code);
  }
  // None of them used the upload up; bare ETags are accepted too.
  const auto bare = [](std::string e) { return e.substr(1, e.size() - 2); };
  // One bare and one quoted ETag in the same list, so both forms are covered by a single
  // completion.
  EXPECT_EQ(complete("k", id, completeBody({{1, bare(e1)}, {2, e2}})).status, 200);
  EXPECT_EQ(vok::test::emulator().object("mp", "k")->data, "onetwo");
}

TEST_F(MultipartTest, PartAndAbortErrors) {
  const std::string id = initiate("p");
  auto noUpload = send("PUT", objectUrl("mp", "p?partNumber=1&uploadId=nope"), {}, "x");
  EXPECT_EQ(noUpload.status, 404);
  EXPECT_EQ(noUpload.xml("Code"), "NoSuchUpload");
  // An upload belongs to the key it was initiated for: the id made for p is unknown under q.
  auto otherKey = send("PUT", objectUrl("mp", "q?partNumber=1&uploadId=" + id), {}, "x");
  EXPECT_EQ(otherKey.xml("Code"), "NoSuchUpload");
  auto badNumber = send("PUT", objectUrl("mp", "p?partNumber=0&uploadId=" + id), {}, "x");
  EXPECT_EQ(badNumber.xml("Code"), "InvalidArgument");
  // The digest is that of "y" while the body is "x".
  auto badDigest = send("PUT", objectUrl("mp", "p?partNumber=1&uploadId=" + id),
                        {"Content-Md5: " + md5Base64("y")}, "x");
  EXPECT_EQ(badDigest.xml("Code"), "BadDigest");

  EXPECT_EQ(send("DELETE", objectUrl("mp", "p?uploadId=" + id)).status, 204);
  // Aborting twice is an error, unlike deleting an object twice, which answers 204 both times.
  auto again = send("DELETE", objectUrl("mp", "p?uploadId=" + id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.xml("Code"), "NoSuchUpload");
  EXPECT_EQ(send("PUT", objectUrl("mp", "p?partNumber=1&uploadId=" + id), {}, "x").status, 404);
}

class MultipartDataDirTest : public MultipartTest {
 protected:
  // The body runs after the members are constructed, so dir_ already has its path here.
  MultipartDataDirTest() { options_.dataDir = (dir_.path() / "data").string(); }
  // Every start sets port_ anew, so url() and the helpers follow the latest emulator. The caller
  // owns the result; destroying it is how these tests stop an emulator.
  std::unique_ptr<Emulator> start() {
    auto emu = std::make_unique<Emulator>(options_);
    emu->start();
    port_ = emu->port();
    return emu;
  }
  std::filesystem::path uploads() const { return dir_.path() / "data" / "uploads"; }
  // What is left under uploads/, tmp/ and its contents included.
  std::vector<std::string> leftovers() const {
    // Paths are relative to uploads/. Directory iteration has no fixed order, so a comparison with
    // more than one entry would need sorting first.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(uploads())) {
      out.push_back(std::filesystem::relative(e.path(), uploads()).string());
    }
    return out;
  }

  TempDir dir_;
  EmulatorOptions options_;
};

TEST_F(MultipartDataDirTest, UploadInProgressResumesAfterARestart) {
  // A key that would climb out of the data directory if it were used as a path. The scan after the
  // first run checks that no file or folder name contains "resumed".
  const std::string key = "../../resumed/object";
  std::string a(1536 * 1024, '\0');  // over the sink's write batch
  // The values run through 0 to 250 and repeat every 251 bytes, a prime length, so blocks of a
  // power-of-two size that are lost or swapped change the content.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 131 % 251);
  const std::string b = "second", c(70000, 'c');
  std::string id, dropped, ea, eb;
  {
    // The emulator lives only to the end of this block; the ids and ETags are declared outside it
    // to survive into the second run.
    auto emu = start();
    id = initiate(key, {"Content-Type: application/x-resumed", "x-vok-meta-origin: first run"});
    ea = part(key, 1, id, a);
    eb = part(key, 2, id, b);
    dropped = initiate("dropped");
    part("dropped", 1, dropped, "x");
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().string().find("resumed"), std::string::npos) << e.path();
  }

  auto emu = start();
  // Part 3 joins parts 1 and 2 from the earlier run, so the completion below mixes parts from
  // before and after the restart.
  const std::string ec = part(key, 3, id, c);
  // An id handed out after the restart must not repeat one that is still open from before.
  const std::string fresh = initiate("fresh");
  EXPECT_NE(fresh, id);
  EXPECT_NE(fresh, dropped);
  auto reply = complete(key, id, completeBody({{1, ea}, {2, eb}, {3, ec}}));
  ASSERT_EQ(reply.status, 200);
  const std::string etag = multipartEtag({a, b, c});
  EXPECT_EQ(reply.xml("ETag"), "&quot;" + etag.substr(1, etag.size() - 2) + "&quot;");
  auto get = send("GET", url(key));
  EXPECT_TRUE(get.body == a + b + c);
  EXPECT_EQ(get.header("ETag"), etag);
  EXPECT_EQ(get.header("Content-Type"), "application/x-resumed");
  EXPECT_EQ(get.header("x-vok-meta-origin"), "first run");

  EXPECT_EQ(send("DELETE", url("dropped?uploadId=" + dropped)).status, 204);
  EXPECT_EQ(send("DELETE", url("fresh?uploadId=" + fresh)).status, 204);
  // One completed and two aborted uploads must have removed their folders, leaving just tmp, and
  // that empty.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"tmp"});
  // Needed before the assignment, which would call start() while the old emulator was still
  // running.
  emu.reset();  // the folder serves one emulator at a time
  emu = start();
  EXPECT_EQ(complete(key, id, completeBody({{1, ea}})).xml("Code"), "NoSuchUpload");
  EXPECT_EQ(send("DELETE", url("dropped?uploadId=" + dropped)).status, 404);
}

TEST_F(MultipartDataDirTest, DamagedRecordsAreSkippedOnStart) {
  std::string torn, garbled, kept, e1, e2;
  {
    auto emu = start();
    torn = initiate("torn");
    garbled = initiate("garbled");
    kept = initiate("kept");
    e1 = part("kept", 1, kept, "one");
    e2 = part("kept", 2, kept, "two");
    part("kept", 3, kept, "three");
  }
  namespace fs = std::filesystem;
  // Cutting the record to half its size imitates a write that was broken off.
  fs::resize_file(uploads() / torn / "upload", fs::file_size(uploads() / torn / "upload") / 2);
  std::ofstream(uploads() / garbled / "upload", std::ios::binary | std::ios::trunc) << "junk";
  // "two" has three bytes, so this file is certain to be too short.
  fs::resize_file(uploads() / kept / "00002.part", 2);
  {
    // Opened for reading and writing without truncation, so the length stays the same and one byte
    // at the end changes. The damage has to be found from the content.
    std::fstream tag(uploads() / kept / "00003.part",
                     std::ios::binary | std::ios::in | std::ios::out);
    tag.seekp(-1, std::ios::end);
    tag.put('?');
  }
  fs::create_directory(uploads() / "not-an-upload");
  fs::create_directory(uploads() / std::string(32, 'e'));  // an id without its record

  ::testing::internal::CaptureStderr();
  auto emu = start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The colon ends the path in the log, so a message about a part of the kept upload does not
  // count as one about the upload itself, which the check after the loop relies on.
  for (const std::string& skipped : {torn, garbled, kept + "/00002.part", kept + "/00003.part",
                                     std::string("not-an-upload"), std::string(32, 'e')}) {
    EXPECT_NE(log.find((uploads() / skipped).string() + ":"), std::string::npos)
        << skipped << " in " << log;
  }
  EXPECT_EQ(log.find((uploads() / kept).string() + ":"), std::string::npos) << log;

  for (const auto& [key, id] : {std::pair{"torn", torn}, std::pair{"garbled", garbled}}) {
    EXPECT_EQ(
        send("PUT", url(std::string(key) + "?partNumber=1&uploadId=" + id), {}, "x").xml("Code"),
        "NoSuchUpload");
  }
  // The shortened part 2 counts as not sent. Sending it again repairs the upload, and the same
  // bytes give the same ETag. The damaged part 3 is not listed and does not hinder completion.
  EXPECT_EQ(complete("kept", kept, completeBody({{1, e1}, {2, e2}})).xml("Code"), "InvalidPart");
  EXPECT_EQ(part("kept", 2, kept, "two"), e2);
  EXPECT_EQ(complete("kept", kept, completeBody({{1, e1}, {2, e2}})).status, 200);
  EXPECT_EQ(send("GET", url("kept")).body, "onetwo");
}

}  // namespace
}  // namespace vok::emulator::testing
