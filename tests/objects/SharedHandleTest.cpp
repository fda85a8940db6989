// One handle used by several queued operations while another thread keeps
// replacing its metadata and range: each request is built from one state of
// the handle, and its signature matches what was sent.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "ObjectTest.h"
#include "vok/VOKData.h"

using namespace vok::test;

namespace {

class SharedHandle : public ObjectTest {};

TEST_F(SharedHandle, EveryRequestCarriesOneWholeStateOfTheHandle) {
  // Each state repeats one digit in all its values and has its own number of entries: two, three
  // and one. A torn read, such as a=2 beside b=1, or a leftover c=2 beside a=1, therefore equals
  // none of them.
  const std::vector<VOKStringMap> states = {
      {{"x-vok-meta-a", "1"}, {"x-vok-meta-b", "1"}},
      {{"x-vok-meta-a", "2"}, {"x-vok-meta-b", "2"}, {"x-vok-meta-c", "2"}},
      {{"x-vok-meta-a", "3"}},
  };
  // Both ends of the range move together, so their distance stays 10 whatever the start. A start
  // from one state and an end from another would usually break that.
  constexpr std::int64_t kRangeLength = 10;
  emulator().putObject("shared-state", "obj", std::string(256, 'o'));
  emulator().putObject("shared-state", "source", std::string(256, 's'));
  auto data = VOKData::initWithBucket(privateBucket("shared-state"), "obj");
  data->setData(VOKBuffer::make(std::string(64, 'u')), "text/plain");
  data->setMetaDictionary(states[0]);
  data->setRangeFrom(0, kRangeLength);

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (std::int64_t i = 0; !stop; ++i) {
      data->setMetaDictionary(states[static_cast<std::size_t>(i) % states.size()]);
      // The start runs from 0 to 49, so the end is at most 59 and stays inside the 256-byte
      // object; no range can fail for being out of bounds.
      const std::int64_t begin = i % 50;
      data->setRangeFrom(begin, begin + kRangeLength);
      if (i % 7 == 0) data->setIsRange(false);
      std::this_thread::yield();
    }
  });
  constexpr int kEach = 8;
  // Twenty-four outcomes, three for each round: slot 3i is the upload, 3i+1 the download and 3i+2
  // the copy.
  std::vector<Outcome> outcomes(3 * kEach);
  for (int i = 0; i < kEach; ++i) {
    data->uploadWithUploadCallback(outcomes[3 * i].completion(), nullptr);
    data->getWithDataCallback(outcomes[3 * i + 1].data(), nullptr);
    data->copyFromWithBucket("shared-state", "source", outcomes[3 * i + 2].completion());
  }
  for (auto& outcome : outcomes) {
    // These checks must not return early: leaving the test while the changer thread is still
    // joinable would end the whole process. The changer also runs until every outcome is in, so
    // requests are built while the handle changes.
    EXPECT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error(), nullptr) << describe(outcome.error());
  }
  stop = true;
  changer.join();

  const auto journal = waitForEntries("shared-state", "", outcomes.size());
  ASSERT_EQ(journal.size(), outcomes.size());
  const std::regex range("bytes=([0-9]+)-([0-9]+)");
  for (const auto& entry : journal) {
    SCOPED_TRACE(entry.method + " " + entry.header("x-vok-copy-source"));
    EXPECT_GE(entry.status, 200);
    EXPECT_LT(entry.status, 300) << "the signature did not match what was sent";
    VOKStringMap meta;
    for (const auto& [name, value] : entry.headers) {
      std::string lower = name;
      // The cast to unsigned char is needed because tolower is undefined for negative char values.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.rfind("x-vok-meta-", 0) == 0) meta[lower] = value;
    }
    if (entry.method == "GET") {
      EXPECT_TRUE(meta.empty());
      std::smatch m;
      const std::string value = entry.header("Range");
      // A download without a Range header is valid too, since every seventh turn of the changer
      // switches the range off.
      if (!value.empty()) {
        ASSERT_TRUE(std::regex_match(value, m, range)) << value;
        EXPECT_EQ(std::stoll(m[2]) - std::stoll(m[1]), kRangeLength) << value;
      }
    } else {
      // Uploads and copies must carry one state exactly; the whole map is compared, so a missing
      // or extra entry fails as well.
      EXPECT_NE(std::find(states.begin(), states.end(), meta), states.end())
          << "a mix of states: " << VOKLog::describeHeaders(meta);
    }
  }
}

}  // namespace
