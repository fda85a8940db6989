// The MD5 of a file filled out of order: spans in any order and written
// again give the file's digest; a byte never reported written is an error
// at finish, never a wait for ever.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "FileTestSupport.h"
#include "files/PrefixDigest.h"
#include "platform/files/DownloadFile.h"
#include "platform/system/Crypto.h"

using namespace vok::test;

namespace {

std::string md5Hex(const std::string& bytes) {
  const auto digest = vok::platform::md5(bytes.data(), bytes.size());
  return vok::platform::hex(digest.data(), digest.size());
}

TEST(PrefixDigest, SpansInAnyOrderGiveTheFilesDigestAndAGapIsAnError) {
  const std::string data = patterned(3 << 20, 7);
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* name;
    Spans spans;
    bool whole;
  };
  const Case cases[] = {
      {"in order", {{0, 1 << 20}, {1 << 20, 3 << 20}}, true},
      {"backwards, one written again",
       {{2 << 20, 3 << 20}, {1 << 20, 2 << 20}, {0, 1 << 20}, {2 << 20, 3 << 20}},
       true},
      {"overlapping", {{100, 2 << 20}, {0, 200}, {(2 << 20) - 5, 3 << 20}}, true},
      {"a gap in the middle", {{0, 1 << 20}, {(1 << 20) + 1, 3 << 20}}, false},
      {"the end missing", {{0, (3 << 20) - 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    VOKErrorPtr error;
    auto file = vok::platform::DownloadFile::openPartial((dir.path() / "t").string(), error,
                                                         vok::platform::FileCalls::system());
    ASSERT_TRUE(file) << error->description();
    ASSERT_TRUE(file->resize(data.size(), error));
    vok::files::PrefixDigest digest(*file, data.size());
    for (const auto& [begin, end] : c.spans) {
      ASSERT_TRUE(file->writeAt(begin, reinterpret_cast<const std::uint8_t*>(data.data()) + begin,
                                end - begin, error));
      digest.written(begin, end);
    }
    const auto hex = digest.finish(error);
    if (c.whole) {
      ASSERT_TRUE(hex) << error->description();
      EXPECT_EQ(*hex, md5Hex(data));
    } else {
      EXPECT_FALSE(hex);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BAD_REPLY);
    }
  }
}

}  // namespace
