// Under the S3 profile: aws-chunked bodies, with signed chunks (the
// published example) and unsigned ones with a trailing checksum, and the
// decoder against hostile input.
#include <gtest/gtest.h>

#include <chrono>

#include "PlainHttp.h"
#include "S3Emulator.h"
#include "emulator/AwsChunked.h"
#include "emulator/Checksum.h"

namespace vok::emulator::testing {
namespace {

using namespace std::chrono_literals;

// The published chunked upload: 66,560 bytes of "a" in chunks of 65,536 and
// 1,024 bytes and a last empty one, each signed over the one before.
constexpr const char* kSeed = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
constexpr const char* kChunk1 = "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648";
constexpr const char* kChunk2 = "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497";
constexpr const char* kFinal = "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9";

struct ChunkedExample {
  std::string sig1 = kChunk1, sig2 = kChunk2, sigFinal = kFinal;
  std::string data1 = std::string(65536, 'a'), data2 = std::string(1024, 'a');

  std::string body() const {
    return "10000;chunk-signature=" + sig1 + "\r\n" + data1 + "\r\n" +
           "400;chunk-signature=" + sig2 + "\r\n" + data2 + "\r\n" +
           "0;chunk-signature=" + sigFinal + "\r\n\r\n";
  }
  std::vector<std::string> headers() const {
    return {"Host: s3.amazonaws.com",
            "x-amz-date: 20130524T000000Z",
            "x-amz-storage-class: REDUCED_REDUNDANCY",
            "x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
            "Content-Encoding: aws-chunked",
            "x-amz-decoded-content-length: 66560",
            std::string("Authorization: AWS4-HMAC-SHA256 "
                        "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                        "SignedHeaders=content-encoding;content-length;host;x-amz-content-sha256;"
                        "x-amz-date;x-amz-decoded-content-length;x-amz-storage-class, "
                        "Signature=") +
                kSeed};
  }
};

TEST(S3Chunked, ThePublishedSignedChunksAreAcceptedAndEachTamperingRefused) {
  auto options = S3Emulator::defaults();
  options.accessKeyId = "AKIAIOSFODNN7EXAMPLE";
  options.secretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  S3Emulator s3(options);
  s3.createBucket("examplebucket");  // unsigned: new buckets are open
  const auto example = std::chrono::sys_days{std::chrono::year{2013} / 5 / 24};
  s3.emu().setClockOffset(std::chrono::duration_cast<std::chrono::seconds>(
      example - std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
  const auto flip = [](std::string s, std::size_t at) {
    s[at] = s[at] == '0' ? '1' : '0';
    return s;
  };
  struct Case {
    std::string name;
    std::function<void(ChunkedExample&)> change;
    long status;
    std::string code;
  } cases[] = {
      {"as published", [](ChunkedExample&) {}, 200, ""},
      {"the second chunk's signature changed", [&](ChunkedExample& e) { e.sig2 = flip(e.sig2, 5); },
       403, "SignatureDoesNotMatch"},
      {"the last chunk's signature changed",
       [&](ChunkedExample& e) { e.sigFinal = flip(e.sigFinal, 63); }, 403, "SignatureDoesNotMatch"},
      {"a byte of the first chunk changed", [](ChunkedExample& e) { e.data1[1000] = 'b'; }, 403,
       "SignatureDoesNotMatch"},
      {"the chunks' signatures swapped", [](ChunkedExample& e) { std::swap(e.sig1, e.sig2); }, 403,
       "SignatureDoesNotMatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedExample e;
    c.change(e);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(s3.port()) + "/examplebucket/chunkObject.txt";
    const std::string body = e.body();
    ASSERT_EQ(body.size(), 66824u);
    const auto reply = send("PUT", url, e.headers(), body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const auto stored = s3.emu().object("examplebucket", "chunkObject.txt");
    if (c.status == 200) {
      ASSERT_TRUE(stored);
      EXPECT_TRUE(stored->data == std::string(66560, 'a'));
      EXPECT_EQ(reply.header("ETag"), "\"" + md5Hex(std::string(66560, 'a')) + "\"");
      // The journal keeps the body as it came (once the request is on
      // record, a moment after its reply).
      ASSERT_TRUE(s3.emu().waitForNoneInFlight(std::chrono::seconds(20)));
      const auto journal = s3.emu().journal();
      ASSERT_FALSE(journal.empty());
      EXPECT_EQ(journal.back().bodyLength, 66824u);
      send("DELETE", url, {});
      continue;
    }
    EXPECT_EQ(reply.xml("Code"), c.code);
    EXPECT_FALSE(stored);
  }
}

TEST(S3Chunked, UnsignedChunksWithATrailingChecksumAreDecodedAndChecked) {
  S3Emulator s3;
  s3.createBucket("trail");
  const std::string crc = Checksum::ofBase64(ChecksumAlgorithm::Crc32, "hello world");
  const std::string good =
      "6\r\nhello \r\n5\r\nworld\r\n0\r\nx-amz-checksum-crc32:" + crc + "\r\n\r\n";
  const std::vector<std::string> headers = {
      "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER", "Content-Encoding: aws-chunked",
      "x-amz-trailer: x-amz-checksum-crc32", "x-amz-sdk-checksum-algorithm: CRC32"};
  const auto with = [&](std::vector<std::string> more) {
    auto h = headers;
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  struct Case {
    std::string name, body;
    std::vector<std::string> headers;
    long status;
    std::string code;
  } cases[] = {
      {"as a client sends it", good, with({"x-amz-decoded-content-length: 11"}), 200, ""},
      {"a checksum of other bytes",
       "6\r\nhello \r\n5\r\nworld\r\n0\r\nx-amz-checksum-crc32:NhCmhg==\r\n\r\n",
       with({"x-amz-decoded-content-length: 11"}), 400, "BadDigest"},
      {"no trailer", "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n",
       with({"x-amz-decoded-content-length: 11"}), 400, "InvalidRequest"},
      {"a decoded length too large", good, with({"x-amz-decoded-content-length: 12"}), 400,
       "IncompleteBody"},
      {"a decoded length too small", good, with({"x-amz-decoded-content-length: 10"}), 400,
       "IncompleteBody"},
      {"no decoded length", good, headers, 411, "MissingContentLength"},
      {"a chunk size that is no number", "zz\r\nhello\r\n0\r\n\r\n",
       with({"x-amz-decoded-content-length: 5"}), 400, "IncompleteBody"},
      {"a signature on unsigned chunks",
       "5;chunk-signature=" + std::string(64, '0') + "\r\nhello\r\n0\r\n\r\n",
       with({"x-amz-decoded-content-length: 5"}), 400, "IncompleteBody"},
      {"signed chunks without a signature to seed them",
       good,
       {"x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
        "x-amz-decoded-content-length: 11"},
       501,
       "NotImplemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s3.emu().putObject("trail", "k", "earlier");
    const auto reply = s3.put("trail/k", c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.xml("Code"), c.code);
      EXPECT_EQ(s3.emu().object("trail", "k")->data, "earlier");
      continue;
    }
    EXPECT_EQ(s3.emu().object("trail", "k")->data, "hello world");
    EXPECT_EQ(reply.header("ETag"), "\"" + md5Hex("hello world") + "\"");
    EXPECT_EQ(send("HEAD", s3.url("trail/k"), {"x-amz-checksum-mode: ENABLED"})
                  .header("x-amz-checksum-crc32"),
              crc);
  }
}

TEST(S3Chunked, TheDecoderRefusesHostileInputWithoutHoldingMoreThanALine) {
  struct Case {
    std::string name, body;
    std::uint64_t decoded;
    bool ok;
    std::string output;
  } cases[] = {
      {"empty body", "0\r\n\r\n", 0, true, ""},
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 5, true, "abcde"},
      {"trailers", "3\r\nabc\r\n0\r\nx-amz-checksum-crc32: AAAAAA==\r\n\r\n", 3, true, "abc"},
      {"a size line longer than a line may be", std::string(5000, '1') + "\r\n", 1u << 30, false,
       ""},
      {"a size of seventeen digits", "10000000000000000\r\n", ~0ull, false, ""},
      {"a size beyond the decoded length", "ffffffffffffffff\r\n", 10, false, ""},
      {"a negative size", "-1\r\n", 10, false, ""},
      {"a blank size", "\r\n", 10, false, ""},
      {"a line ended by LF alone", "3\nabc\r\n0\r\n\r\n", 3, false, ""},
      {"a chunk longer than its size", "3\r\nabcd\r\n0\r\n\r\n", 4, false, "abc"},
      {"bytes after the end", "0\r\n\r\nmore", 0, false, ""},
      {"ended inside a chunk", "5\r\nabc", 5, false, "abc"},
      {"ended before the last chunk", "3\r\nabc\r\n", 3, false, "abc"},
      {"an extension other than a signature", "3;x=y\r\nabc\r\n0\r\n\r\n", 3, false, ""},
      {"a trailer line without a colon", "0\r\nnonsense\r\n\r\n", 0, false, ""},
      {"too many trailer lines",
       "0\r\n" +
           [] {
             std::string t;
             for (int i = 0; i < 17; ++i) t += "x-t" + std::to_string(i) + ": v\r\n";
             return t;
           }() +
           "\r\n",
       0, false, ""},
      {"a trailer line longer than a line may be", "0\r\nx:" + std::string(5000, 'v') + "\r\n\r\n",
       0, false, ""},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(c.name + (bytewise ? ", byte by byte" : ", at once"));
      AwsChunkedDecoder d(false, std::nullopt, c.decoded);
      std::string out;
      const auto sink = [&](const char* p, std::size_t n) {
        out.append(p, n);
        return true;
      };
      bool fed = true;
      if (bytewise) {
        for (std::size_t i = 0; i < c.body.size() && fed; ++i) fed = d.feed(&c.body[i], 1, sink);
      } else {
        fed = d.feed(c.body.data(), c.body.size(), sink);
      }
      EXPECT_EQ(fed && d.finish(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(d.error().status, 400);
        EXPECT_EQ(d.error().code, "IncompleteBody");
      }
      EXPECT_EQ(out, c.output);
    }
  }
}

}  // namespace
}  // namespace vok::emulator::testing
