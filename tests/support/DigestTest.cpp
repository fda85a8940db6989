#include <openssl/evp.h>
#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "platform/system/Crypto.h"
#include "platform/system/Sha256Beside.h"
#include "support/Pieces.h"
#include "vok/VOKConstants.h"
#include "vok/VOKTool.h"

namespace {

// Returned in place of a digest when there is nothing to read. Callers get no other sign of
// failure, so the exact text matters.
const std::string kNoDigest = "ERROR GETTING FILE MD5";

// Reference digest straight from OpenSSL, in one pass.
std::string oneShotBase64Md5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  // The 16 digest bytes become 24 characters and a closing NUL, which fits easily. The size
  // returned by EVP_EncodeBlock leaves the NUL out.
  unsigned char text[64];
  const int size = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(size));
}

// Bytes that differ from piece to piece (and include zeros), so a misplaced
// or repeated piece changes the digest.
std::string pattern(std::size_t length) {
  std::string bytes(length, '\0');
  // The i / 251 term keeps the sequence from simply repeating every 256 bytes. Pieces of 100 begin
  // with 0, 44 and 88, for example, since 100 * 131 is 13100, or 44 modulo 256.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

// hex and base64 spell the same 16 digest bytes, because the helpers differ in the form they
// return.
struct Md5Case {
  std::string text;
  std::string hex;
  std::string base64;
};

// RFC 1321, appendix A.5.
const Md5Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "1B2M2Y8AsgTpgAmY7PhCfg=="},
    {"a", "0cc175b9c0f1b6a831c399e269772661", "DMF1ucDxtqgxw5niaXcmYQ=="},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "kAFQmDzST7DWlj99KOF/cg=="},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "+WtpfXy3k41SWi8xqvFh0A=="},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", "w/zT12GS5AB9+0lsymfhOw=="},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f", "0XSrmNJ32fWlYRwsn0Gdnw=="},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a", "V+30oivjyVWsSdouIQe2eg=="},
};

TEST(Md5, StringFormsMatchRfc1321) {
  for (const Md5Case& c : kRfc1321) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VOKTool::calMd5SumWithData(c.text), c.hex);
    EXPECT_EQ(VOKTool::calBase64Md5summ(c.text), c.base64);
    EXPECT_EQ(VOKTool::dataMD5(c.text), c.base64);
    EXPECT_EQ(VOKTool::largeDataMD5(VOKBuffer::make(c.text)), c.base64);
  }
}

TEST(Md5, StringFormsStopAtFirstNul) {
  // The length is given explicitly, as a string built from the bare literal would already end at
  // the NUL.
  const std::string text("ab\0cd", 5);
  EXPECT_EQ(VOKTool::calMd5SumWithData(text), "187ef4436122d1cc2f40dc2b92f0eba0");  // MD5("ab")
  EXPECT_EQ(VOKTool::calBase64Md5summ(text), "GH70Q2Ei0cwvQNwrkvDroA==");
  EXPECT_EQ(VOKTool::dataMD5(text), "GH70Q2Ei0cwvQNwrkvDroA==");
  // A buffer is not a string: every byte counts.
  EXPECT_EQ(VOKTool::largeDataMD5(VOKBuffer::make(text)), oneShotBase64Md5(text));
}

TEST(Md5, PiecewiseEqualsOnePass) {
  // Pieces are 100 bytes long, so these lengths fall just below, on and just above the piece
  // edges. 4096 ends in a piece of 96 and 100003 in one of 3.
  for (const std::size_t length : {0, 1, 99, 100, 101, 199, 200, 250, 4096, 100003}) {
    SCOPED_TRACE(length);
    const std::string bytes = pattern(length);
    EXPECT_EQ(VOKTool::largeDataMD5(VOKBuffer::make(bytes)), oneShotBase64Md5(bytes));
  }
}

TEST(Md5, NullBufferGivesMarker) {
  EXPECT_EQ(VOKTool::largeDataMD5(nullptr), kNoDigest);
  // An empty buffer is valid input and gives the MD5 of no bytes; only a null one gives the
  // marker.
  EXPECT_EQ(VOKTool::largeDataMD5(VOKBuffer::make()), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

struct Piece {
  std::uint64_t offset;
  std::uint64_t length;
  // Lets EXPECT_EQ compare single pieces and whole vectors of them.
  bool operator==(const Piece&) const = default;
};

TEST(Pieces, ChunkSizePiecesOf250Bytes) {
  std::vector<Piece> pieces;
  vok::support::forEachPiece(250, static_cast<std::uint64_t>(CHUNK_SIZE),
                             [&](std::uint64_t o, std::uint64_t l) {
                               pieces.push_back({o, l});
                             });
  // Pieces come in order without gaps, and the last takes the remainder: 250 is 100, 100 and 50.
  EXPECT_EQ(pieces, (std::vector<Piece>{{0, 100}, {100, 100}, {200, 50}}));

  pieces.clear();
  vok::support::forEachPiece(0, 100, [&](std::uint64_t o, std::uint64_t l) {
    pieces.push_back({o, l});
  });
  // A length of zero makes no call at all, rather than one call with an empty piece.
  EXPECT_TRUE(pieces.empty());
}

// Past 2 GiB and 4 GiB without touching memory: large pieces keep it cheap,
// and a 32-bit offset fails the same way whatever the piece size.
TEST(Pieces, OffsetsBeyondFourGiBStayExact) {
  constexpr std::uint64_t kPiece = 1 << 20;
  // 2^32 bytes make 4096 pieces of 1 MiB and the extra 150 bytes one more, hence 4097. That last
  // piece starts at exactly 2^32, which a 32-bit offset would wrap to 0.
  constexpr std::uint64_t kTotal = (std::uint64_t{1} << 32) + 150;
  std::uint64_t count = 0, sum = 0, expectedOffset = 0;
  Piece last{};
  vok::support::forEachPiece(kTotal, kPiece, [&](std::uint64_t o, std::uint64_t l) {
    if (o != expectedOffset) ADD_FAILURE() << "piece " << count << " at " << o;
    expectedOffset = o + l;
    ++count;
    sum += l;
    last = {o, l};
  });
  EXPECT_EQ(count, 4097u);
  EXPECT_EQ(sum, kTotal);
  EXPECT_EQ(last, (Piece{std::uint64_t{1} << 32, 150}));
}

// The walk largeDataMD5 makes over a buffer just past 4 GiB, in CHUNK_SIZE
// pieces, over address space that is reserved but never touched.
TEST(Pieces, ABufferPastFourGiBIsWalkedToItsLastByte) {
  constexpr std::uint64_t kTotal = (std::uint64_t{1} << 32) + 100;
  // PROT_NONE makes any access to these pages crash, so the walk may only compute addresses.
  // MAP_NORESERVE avoids setting swap aside for the 4 GiB.
  void* reserved =
      mmap(nullptr, kTotal, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  const auto* bytes = static_cast<const std::uint8_t*>(reserved);
  const std::uint8_t* expected = bytes;
  // Misplaced pieces are only counted here and checked once at the end, as the callback runs about
  // 43 million times.
  std::uint64_t pieces = 0, misplaced = 0;
  Piece last{};
  vok::support::forEachPieceOf(bytes, kTotal, static_cast<std::uint64_t>(CHUNK_SIZE),
                               [&](const std::uint8_t* piece, std::uint64_t length) {
                                 if (piece != expected) ++misplaced;
                                 expected = piece + length;
                                 ++pieces;
                                 // Stored as an offset from the start, so it can still be compared
                                 // after the mapping is gone.
                                 last = {static_cast<std::uint64_t>(piece - bytes), length};
                               });
  munmap(reserved, kTotal);
  EXPECT_EQ(misplaced, 0u);
  // Rounds up so that the short last piece counts: 42949674 in total.
  EXPECT_EQ(pieces, (kTotal + CHUNK_SIZE - 1) / CHUNK_SIZE);
  EXPECT_EQ(last, (Piece{4294967300, 96}));  // 2^32 + 100 = 42949673 pieces of 100, then 96
}

TEST(FileMd5, MatchesBufferDigest) {
  TempDir dir;
  const std::string empty = dir.write("empty", "");
  // An empty file has a digest like an empty buffer and is not treated as a failed read.
  EXPECT_EQ(VOKTool::fileMD5(empty), VOKTool::largeDataMD5(VOKBuffer::make()));

  const std::string bytes = pattern(1234);  // twelve full pieces and a short one
  const std::string file = dir.write("pieces", bytes);
  EXPECT_EQ(VOKTool::fileMD5(file), oneShotBase64Md5(bytes));
}

TEST(FileMd5, UnreadablePathGivesMarker) {
  TempDir dir;
  EXPECT_EQ(VOKTool::fileMD5((dir.path() / "missing").string()), kNoDigest);
  // Opens, but every read fails.
  EXPECT_EQ(VOKTool::fileMD5(dir.path().string()), kNoDigest);
}

struct HmacCase {
  std::string key;
  std::string text;
  std::string base64;
};

std::string countingKey() {
  std::string key;
  // Gives the 25 bytes 0x01 to 0x19, the key of the fourth RFC case.
  for (char c = 0x01; c <= 0x19; ++c) key.push_back(c);
  return key;
}

TEST(HmacSha1, MatchesRfc2202) {
  const HmacCase cases[] = {
      {std::string(20, '\x0b'), "Hi There", "thcxhlUFcmTii8C2+zeMjvFGvgA="},
      {"Jefe", "what do ya want for nothing?", "7/zfauXrL6LSdBbV8YTfnCWafHk="},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "El1zQrmsEc2Ro5r0iqF7T2PxddM="},
      {countingKey(), std::string(50, '\xcd'), "TJAH9AJiUMa8hBT5v1DIbC1yNdo="},
      {std::string(20, '\x0c'), "Test With Truncation", "TBoDQktV4H/n8nvh1Yu5MkqaWgQ="},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "qkrl4VJy0A6VcFY3zoo7Ve1AIRI="},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6OmdD0UjfXhta7qnllx4CLv/GpE="},
  };
  // The two keys of 80 bytes exceed the 64-byte block of SHA-1, so HMAC hashes them before use.
  // The shorter keys are padded instead.
  for (const HmacCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VOKTool::calBase64Sha1WithData(c.text, c.key), c.base64);
  }
}

TEST(HmacSha1, KeyIsTheSecondArgument) {
  const std::string text = "what do ya want for nothing?";
  // Swapping text and key gives another result, so a caller that mixes them up gets a wrong
  // signature and no error.
  EXPECT_NE(VOKTool::calBase64Sha1WithData("Jefe", text),
            VOKTool::calBase64Sha1WithData(text, "Jefe"));
  // An empty text or an empty key is accepted and still gives a full HMAC.
  EXPECT_EQ(VOKTool::calBase64Sha1WithData("", "Jefe"), "CdnlnXIjnmKoFVxYPVJ0Pem3Ixo=");
  EXPECT_EQ(VOKTool::calBase64Sha1WithData("what", ""), "iFGRd7DVAPsKykSiMrckuv0L1jg=");
}

TEST(HmacSha1, TakesEveryByteIncludingNul) {
  // Unlike the MD5 string forms, this one doesn't stop at the NUL: the five bytes and plain "ab"
  // give different results.
  EXPECT_EQ(VOKTool::calBase64Sha1WithData(std::string("ab\0cd", 5), "k"),
            "TSroAg2G69d0lxCQG+nt2lxnH1Y=");
  EXPECT_EQ(VOKTool::calBase64Sha1WithData("ab", "k"), "ix7Xzz4IVJqOJi1Z99KqNkqFd/c=");
}

std::string base64Of(const std::string& bytes) {
  return VOKTool::base64forData(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Reference SHA-256 straight from OpenSSL, in one pass.
std::string oneShotSha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

TEST(Sha256, MatchesFips180AndHmacMatchesRfc4231) {
  EXPECT_EQ(vok::platform::Sha256Beside::of("abc", 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(vok::platform::Sha256Beside::of("", 0),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string text = "what do ya want for nothing?";
  const auto mac = vok::platform::hmacSha256("Jefe", 4, text.data(), text.size());
  EXPECT_EQ(vok::platform::hex(mac.data(), mac.size()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Blocks handed to the helper one after another, some of them digested by
// the owner when the helper has not started them, come out as one pass, and
// the object starts over after each digest.
TEST(Sha256Beside, BlocksInTurnEqualOnePassAndItStartsOver) {
  const std::string bytes = pattern((3u << 20) + 77);
  vok::platform::Sha256Beside sha;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::size_t size = 1;
    for (std::size_t at = 0; at < bytes.size(); at += size, size = size * 3 + 1) {
      size = std::min(size, bytes.size() - at);
      sha.add(bytes.data() + at, size);
    }
    EXPECT_EQ(sha.finishHex(), oneShotSha256Hex(bytes));
  }
  EXPECT_EQ(sha.finishHex(), oneShotSha256Hex(""));
  // Dropped with a block added and not asked for: it is finished first.
  vok::platform::Sha256Beside dropped;
  dropped.add(bytes.data(), bytes.size());
}

TEST(Base64, MatchesRfc4648) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // Three bytes make four characters. One byte left over ends in two equals signs, as in "Zg==",
  // and two left over end in one, as in "Zm8=".
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64Of(bytes), text) << bytes;
}

// Long inputs are encoded in several calls; no padding or line break may
// appear where two calls meet.
TEST(Base64, LongInputEqualsOneEncoderPass) {
  // 6 MiB and two bytes: the 6 MiB divide evenly by three, so only the two bytes at the end call
  // for a padding character.
  const std::string bytes = pattern((std::size_t{3} << 20) * 2 + 2);
  // Four characters for each started group of three, plus one for the NUL that EVP_EncodeBlock
  // writes. The resize below cuts that NUL off.
  std::string expected(((bytes.size() + 2) / 3) * 4 + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  expected.resize(static_cast<std::size_t>(size));
  EXPECT_EQ(base64Of(bytes), expected);
}

}  // namespace
