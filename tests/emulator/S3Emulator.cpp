#include "S3Emulator.h"

#include <gtest/gtest.h>

namespace vok::emulator::testing {

EmulatorOptions S3Emulator::defaults() {
  EmulatorOptions o;
  o.profile = ServiceProfile::S3;
  o.createBucketsOnFirstUse = false;
  o.minPartSize = kTestMinPartSize;
  return o;
}

S3Emulator::S3Emulator(EmulatorOptions options)
    : emu_(std::make_unique<Emulator>(std::move(options))) {
  emu_->start();
}

std::string S3Emulator::url(const std::string& path) const {
  return "http://localhost:" + std::to_string(port()) + "/" + path;
}

std::string S3Emulator::virtualHost(const std::string& bucket, const std::string& key) const {
  return "http://" + bucket + ".localhost:" + std::to_string(port()) + "/" + key;
}

void S3Emulator::createBucket(const std::string& bucket) {
  const auto reply = send("PUT", url(bucket));
  ASSERT_EQ(reply.status, 200) << reply.body;
}

HttpReply S3Emulator::put(const std::string& path, const std::string& body,
                          std::vector<std::string> headers) {
  return send("PUT", url(path), std::move(headers), body);
}

HttpReply S3Emulator::get(const std::string& path, std::vector<std::string> headers) {
  return send("GET", url(path), std::move(headers));
}

}  // namespace vok::emulator::testing
