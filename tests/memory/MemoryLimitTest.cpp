// The emulator's memory limit: a write that would pass it gets an error
// reply, is stored by none, and the emulator goes on serving; with a data
// directory bodies are on disk and the limit never refuses them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PlainHttp.h"
#include "TempDir.h"
#include "emulator/Emulator.h"

namespace vok::emulator::testing {
namespace {

constexpr std::uint64_t kLimit = 1u << 20;

class MemoryLimit : public ::testing::Test {
 protected:
  void start(std::optional<std::string> dataDir = std::nullopt,
             ServiceProfile profile = ServiceProfile::Vok) {
    EmulatorOptions o;
    o.maxMemoryBytes = kLimit;
    o.dataDir = std::move(dataDir);
    o.profile = profile;
    emu_ = std::make_unique<Emulator>(o);
    emu_->start();
    if (profile == ServiceProfile::S3) {
      Session s;
      ASSERT_EQ(s.send(request("PUT", "mem")).status, 200);
    }
  }
  std::string url(const std::string& path) const {
    return "http://localhost:" + std::to_string(emu_->port()) + "/" + path;
  }
  HttpRequest request(const std::string& method, const std::string& path,
                      std::optional<std::string> body = std::nullopt,
                      std::vector<std::string> headers = {}) const {
    return {method, url(path), std::move(headers), std::move(body), 30000};
  }
  HttpReply put(Session& s, const std::string& path, const std::string& body,
                bool chunked = false) {
    HttpRequest r = request("PUT", path, body);
    if (chunked) r.headers.push_back("Transfer-Encoding: chunked");
    return s.send(r);
  }
  std::string initiate(Session& s, const std::string& key) {
    return s.send(request("POST", "mem/" + key + "?uploads")).xml("UploadId");
  }

  void refusesAndGoesOn(ServiceProfile profile, const std::string& code);

  std::unique_ptr<Emulator> emu_;
};

// Every way a body reaches memory is refused past the limit, on a connection
// that stays usable, with the error code of each profile.
TEST_F(MemoryLimit, AWriteBeyondTheLimitIsRefusedAndTheEmulatorGoesOnServing) {
  for (const auto& [profile, code] : {std::pair{ServiceProfile::Vok, "ServiceUnavailable"},
                                      std::pair{ServiceProfile::S3, "SlowDown"}}) {
    SCOPED_TRACE(code);
    refusesAndGoesOn(profile, code);
  }
}

void MemoryLimit::refusesAndGoesOn(ServiceProfile profile, const std::string& code) {
  start(std::nullopt, profile);
  Session s;
  const std::string kept(kLimit * 3 / 4, 'k');
  ASSERT_EQ(put(s, "mem/kept", kept).status, 200);

  const std::string big(kLimit / 2, 'b');
  struct Case {
    const char* name;
    bool chunked;
    bool part;
  } cases[] = {
      {"announced length", false, false},
      {"chunked, length unknown until the end", true, false},
      {"part of a multipart upload", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply;
    if (c.part) {
      const std::string id = initiate(s, "refused");
      ASSERT_FALSE(id.empty());
      reply = s.send(request("PUT", "mem/refused?partNumber=1&uploadId=" + id, big));
    } else {
      reply = put(s, "mem/refused", big, c.chunked);
    }
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.xml("Code"), code);
    EXPECT_NE(reply.xml("Message").find("--max-memory"), std::string::npos);
    EXPECT_FALSE(emu_->object("mem", "refused"));
    // The same connection goes on: the object kept is read whole.
    const auto get = s.send(request("GET", "mem/kept"));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body.size(), kept.size());
  }

  // Room made by a delete is room again.
  EXPECT_EQ(s.send(request("DELETE", "mem/kept")).status, 204);
  EXPECT_EQ(put(s, "mem/after", big).status, 200);
  EXPECT_EQ(put(s, "mem/chunked", std::string(kLimit / 4, 'c'), true).status, 200);
  EXPECT_EQ(emu_->object("mem", "after")->data, big);
}

// An overwrite needs room for the new body while the old one is still read;
// once it is stored, the old body's room is free again.
TEST_F(MemoryLimit, AnOverwriteGivesBackTheOldBodysRoom) {
  start();
  Session s;
  const std::string third(kLimit / 3, 'a');
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(put(s, "mem/k", third + std::to_string(i)).status, 200);
  }
  // Copies share the bytes of their source and take no room.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(
        s.send(request("PUT", "mem/copy" + std::to_string(i), "", {"x-vok-copy-source: /mem/k"}))
            .status,
        200);
  }
  EXPECT_EQ(put(s, "mem/other", third).status, 200);
  EXPECT_EQ(put(s, "mem/third", third + "x").status, 503);
}

TEST_F(MemoryLimit, WithADataDirectoryBodiesAreOnDiskAndNotRefused) {
  TempDir dir;
  start((dir.path() / "data").string());
  Session s;
  const std::string big(kLimit * 2, 'd');
  ASSERT_EQ(put(s, "mem/a", big).status, 200);
  ASSERT_EQ(put(s, "mem/b", big, true).status, 200);
  const std::string id = initiate(s, "c");
  EXPECT_EQ(s.send(request("PUT", "mem/c?partNumber=1&uploadId=" + id, big)).status, 200);
  std::uintmax_t onDisk = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) onDisk += e.file_size();
  }
  EXPECT_GE(onDisk, 3 * big.size());
  EXPECT_EQ(emu_->object("mem", "b")->data, big);
}

}  // namespace
}  // namespace vok::emulator::testing
