// The stores the S3-profile tests of the vok program run against: an
// emulator of the test's own under the S3 profile, and Ceph (scripts/ceph.sh,
// the cluster VOK_CEPH_DIR names, else /tmp/vok-ceph; the test is skipped,
// saying why, without one). Each test has a fresh bucket name, removed with
// whatever it holds at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "TempDir.h"
#include "VokProcess.h"
#include "VokTestSupport.h"
#include "emulator/Emulator.h"

namespace vok::test {

inline const std::string kKeyId = "CLIBUCKETKEY";
inline const std::string kSecret = "bucket-cli-secret-Wq3";

struct Store {
  std::string host;
  std::string keyId;
  std::string secret;
};

// The cluster scripts/ceph.sh left in VOK_CEPH_DIR (else /tmp/vok-ceph).
inline std::optional<Store> cephStore(std::string& why) {
  const char* dir = std::getenv("VOK_CEPH_DIR");
  const std::filesystem::path root = dir != nullptr && *dir != '\0' ? dir : "/tmp/vok-ceph";
  std::ifstream env(root / "s3.env");
  if (!env) {
    why = "no Ceph cluster: " + (root / "s3.env").string() + " is missing";
    return std::nullopt;
  }
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(env, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  Store store{values["VOK_CEPH_HOST"], values["VOK_CEPH_ACCESS_KEY_ID"], {}};
  std::ifstream secret(values["VOK_CEPH_SECRET_FILE"]);
  std::getline(secret, store.secret);
  if (store.host.empty() || store.keyId.empty() || store.secret.empty()) {
    why = "the Ceph cluster's s3.env is incomplete";
    return std::nullopt;
  }
  return store;
}

// The fixture of a parametrised test ("emulator", "ceph"): a store, a bucket
// name, a folder of files, and the vok program run against them.
class S3CliTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "ceph") {
      std::string why;
      auto store = cephStore(why);
      if (!store) GTEST_SKIP() << why;
      store_ = *store;
    } else {
      emulator::EmulatorOptions options;
      options.profile = emulator::ServiceProfile::S3;
      options.createBucketsOnFirstUse = false;
      options.accessKeyId = kKeyId;
      options.secretAccessKey = kSecret;
      emulator_ = std::make_unique<emulator::Emulator>(options);
      emulator_->start();
      store_ = {emulator_->hostId(), kKeyId, kSecret};
    }
    static std::random_device seed;
    bucket_ = "vok-cli-" + std::to_string(seed() % 1000000) + "-" + std::to_string(getpid());
  }
  void TearDown() override {
    if (!bucket_.empty() && !store_.host.empty()) vok({"rb", "--force", bucket_});
  }

  Finished vok(std::vector<std::string> args) const {
    Environment env = baseEnvironment(dir_.path());
    env["VOK_ACCESS_KEY_ID"] = store_.keyId;
    env["VOK_SECRET_ACCESS_KEY"] = store_.secret;
    std::vector<std::string> argv{"--service-profile", "s3", "--path-style"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(vokArgs(store_.host, std::move(argv)), env, dir_.path());
  }
  // Runs and expects `status`, naming the run when it differs.
  Finished expect(int status, std::vector<std::string> args) const {
    Finished f = vok(args);
    std::string line;
    for (const auto& arg : args) line += " " + arg;
    EXPECT_EQ(f.status, status) << "vok" << line << "\n" << f.out << f.err;
    return f;
  }
  std::string file(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = dir_.path() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::set<std::string> keys(const std::string& prefix = {}) const {
    const Finished f = expect(0, {"ls", "-r", "--json", bucket_ + "/" + prefix});
    std::set<std::string> found;
    const auto doc = nlohmann::json::parse(f.out, nullptr, false);
    if (doc.is_discarded()) return found;
    for (const auto& entry : doc["objects"]) found.insert(entry["key"].get<std::string>());
    return found;
  }
  std::set<std::string> buckets() const {
    const Finished f = expect(0, {"ls", "--json"});
    std::set<std::string> names;
    const auto doc = nlohmann::json::parse(f.out, nullptr, false);
    if (doc.is_discarded()) return names;
    for (const auto& entry : doc) names.insert(entry["name"].get<std::string>());
    return names;
  }
  nlohmann::json stat(const std::string& key) const {
    const Finished f = expect(0, {"stat", "--json", bucket_ + "/" + key});
    return nlohmann::json::parse(f.out, nullptr, false);
  }
  // The program has exited, so nothing it sent is in flight; the emulator
  // may still be recording the last reply, so wait for that first.
  void settleJournal() const {
    if (emulator_) {
      EXPECT_TRUE(emulator_->waitForNoneInFlight(std::chrono::seconds(20)));
    }
  }
  std::size_t journalCount(const std::string& method, const std::string& piece) const {
    settleJournal();
    std::size_t n = 0;
    for (const auto& entry : emulator_->journal()) {
      n += entry.method == method && entry.target.find(piece) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<emulator::Emulator> emulator_;
  Store store_;
  std::string bucket_;
  TempDir dir_;
};

}  // namespace vok::test
