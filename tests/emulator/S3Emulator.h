#pragma once

#include <map>
#include <memory>
#include <string>

#include "PlainHttp.h"
#include "emulator/Emulator.h"

namespace vok::emulator::testing {

// An emulator of its own under the S3 profile (path style on localhost, no
// credentials, buckets made by CreateBucket), with the changes a test asks
// for; stopped when it goes.
class S3Emulator {
 public:
  explicit S3Emulator(EmulatorOptions options = defaults());
  static EmulatorOptions defaults();

  Emulator& emu() { return *emu_; }
  int port() const { return emu_->port(); }
  // Path style: http://localhost:PORT/PATH
  std::string url(const std::string& path) const;
  // Virtual-host style: http://BUCKET.localhost:PORT/KEY
  std::string virtualHost(const std::string& bucket, const std::string& key) const;
  // CreateBucket, asserting it succeeds.
  void createBucket(const std::string& bucket);
  HttpReply put(const std::string& path, const std::string& body,
                std::vector<std::string> headers = {});
  HttpReply get(const std::string& path, std::vector<std::string> headers = {});

 private:
  std::unique_ptr<Emulator> emu_;
};

// The smallest part but the last that S3 emulators of the tests take.
inline constexpr std::uint64_t kTestMinPartSize = 1024;

}  // namespace vok::emulator::testing
