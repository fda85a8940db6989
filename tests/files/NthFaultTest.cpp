// Nth-fault loops over the resumable upload: for N = 1, 2, ... the Nth request
// on the wire fails (once, then on all three of its sends), or the Nth write
// of the progress store fails (one part or several in flight); the upload is
// then run again without faults. Every run must end with the object equal
// to the file, and no run may report success while the object differs.
#include <gtest/gtest.h>

#include <atomic>

#include "FileTestSupport.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

constexpr std::size_t kBlock = 262144;

// The store the uploads use, wrapped: write call number `failing` (counted
// from the wrapping) is refused with a store error and not passed on.
class FailingNthWrite : public vok::platform::KeyValuesWrapper {
 public:
  FailingNthWrite(std::shared_ptr<vok::platform::KeyValues> target, std::uint64_t failing)
      : KeyValuesWrapper(std::move(target)), failing_(failing) {}

  bool setObject(const std::string& value, const std::string& key, VOKErrorPtr& error) override {
    return refused(key, error) ? false : KeyValuesWrapper::setObject(value, key, error);
  }
  bool setObject(const VOKStringMap& value, const std::string& key, VOKErrorPtr& error) override {
    return refused(key, error) ? false : KeyValuesWrapper::setObject(value, key, error);
  }
  bool setEntry(const std::string& key, const std::string& field, const std::string& value,
                VOKErrorPtr& error) override {
    return refused(key, error) ? false : KeyValuesWrapper::setEntry(key, field, value, error);
  }
  bool removeObjectForKey(const std::string& key, VOKErrorPtr& error) override {
    if (!refused(key, error)) return KeyValuesWrapper::removeObjectForKey(key, error);
    refusedRemove_ = true;
    return false;
  }
  // Whether the refused write was reached, and whether it was a removal.
  bool fired() const { return writes_ >= failing_; }
  bool refusedRemove() const { return refusedRemove_; }

 private:
  bool refused(const std::string& key, VOKErrorPtr& error) {
    if (++writes_ != failing_) return false;
    error = std::make_shared<VOKError>(
        VOK_STORE_ERROR_DOMAIN, 4 /* SQLITE_ABORT */,
        VOKStringMap{{ERROR_MESSAGE, "cannot write \"" + key + "\": refused by the test"}});
    return true;
  }

  std::atomic<std::uint64_t> writes_{0};
  std::atomic<bool> refusedRemove_{false};
  const std::uint64_t failing_;
};

// Whether a request of this run's key was failed. Each run has a key of its
// own, so a late entry of the run before cannot count.
bool faultFired(const std::string& key) {
  for (const auto& e : emulator().journal()) {
    if (e.status == 500 && e.target.rfind("/" + key + "?", 0) == 0) return true;
  }
  return false;
}

class NthFault : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }

  // Runs one upload and checks the rule of every run.
  bool run(Outcome& outcome, int inFlight = 1) {
    auto file = VOKFile::initWithBucket(bucket, key);
    file->setPath(path, "application/octet-stream");
    file->setPartsInFlight(inFlight);
    file->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
    EXPECT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.outcomes, 1);
    const auto object = emulator().object("nth", key);
    if (outcome.success) {
      EXPECT_TRUE(object && object->data == content) << "success, wrong object";
    }
    float last = 0;
    for (float f : outcome.progress) {
      EXPECT_GE(f, last);
      EXPECT_LE(f, 1.0f);
      last = f;
    }
    return outcome.success;
  }
  void finishWithoutFaults() {
    resetEmulator();
    Outcome again;
    EXPECT_TRUE(run(again)) << (again.error ? again.error->description() : "");
    const auto object = emulator().object("nth", key);
    EXPECT_TRUE(object && object->data == content);
  }

  TempDir dir;
  std::shared_ptr<VOKBucket> bucket = fileBucket("nth");
  const std::string content = patterned(3 * kBlock + 1, 9);
  std::string key;
  std::string path;
};

TEST_F(NthFault, EveryRequestOfTheUploadFailingOnceOrOnEverySend) {
  int runs = 0;
  for (const int sends : {1, 3}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("request " + std::to_string(n) + " failing " + std::to_string(sends) + "x");
      key = "requests-" + std::to_string(sends) + "-" + std::to_string(n);
      path = dir.write(key, content);
      resetEmulator();
      auto fault = makeFault(FaultKind::ErrorStatus, "", "^/" + key + "\\?");
      fault.skip = n - 1;
      fault.count = sends;
      emulator().addFault(fault);
      Outcome outcome;
      const bool ok = run(outcome);
      ++runs;
      if (!faultFired(key)) {
        EXPECT_TRUE(ok);
        break;
      }
      // One failing send is repeated away; three end the upload.
      EXPECT_EQ(ok, sends == 1);
      if (!ok) finishWithoutFaults();
      ASSERT_LT(n, 50) << "the fault never stopped firing";
    }
  }
  RecordProperty("runs", runs);
}

// Writes: the upload id and part size, one record per accepted part, then
// the three removals once the object is complete.
TEST_F(NthFault, EveryWriteOfTheProgressStoreFailing) {
  auto store = vok::platform::StandardStore::get();
  int runs = 0;
  for (const int inFlight : {1, 3}) {
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE("store write " + std::to_string(n) + ", " + std::to_string(inFlight) +
                   " in flight");
      key = "store-" + std::to_string(inFlight) + "-" + std::to_string(n);
      path = dir.write(key, content);
      resetEmulator();
      auto failing = std::make_shared<FailingNthWrite>(store, n);
      // Every handle of the test is on the shared client.
      VOKClient::sharedInstanceManage()->setEnv(std::make_shared<StoreEnv>(failing));
      Outcome outcome;
      const bool ok = run(outcome, inFlight);
      const bool fired = failing->fired();
      VOKClient::sharedInstanceManage()->setEnv(nullptr);
      ++runs;
      if (!fired) {
        EXPECT_TRUE(ok);
        break;
      }
      // A record that cannot be removed once the object is complete leaves
      // the upload a success; any earlier write ends it with the store's
      // error, before the complete request.
      EXPECT_EQ(ok, failing->refusedRemove());
      if (!ok) {
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain(), VOK_STORE_ERROR_DOMAIN);
        VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
        for (const auto& e : emulator().journal()) {
          EXPECT_FALSE(e.method == "POST" && e.target.rfind("/" + key + "?uploadId=", 0) == 0)
              << "a complete request";
        }
      }
      finishWithoutFaults();
      ASSERT_LT(n, 50u) << "the fault never stopped firing";
    }
  }
  RecordProperty("runs", runs);
}

}  // namespace
