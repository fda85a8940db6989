// Every operation, blocking and queued, and every step of the resumable
// upload against every fault the emulator injects. For each pair: exactly
// one outcome reaches the application, the journal shows the operation's
// own number of sends (blocking data operations and upload steps up to
// three, queued operations and getMeta one), nothing hangs, progress only
// grows within [0, 1], a failed download leaves the target as it was with
// no temporary file beside it, and a failed part leaves the kept progress
// as it was, from which the next run resumes.
#include <gtest/gtest.h>

#include <regex>

#include "FaultSupport.h"
#include "platform/store/KeyValueStore.h"

using namespace vok::faults;
using vok::emulator::Fault;
using vok::emulator::FaultKind;
using vok::test::emulator;

namespace {

constexpr std::size_t kObjectSize = 64 * 1024;
constexpr std::size_t kBlock = 262144;
// The emulator holds a stalled reply this long, well past the stall limit.
constexpr std::chrono::milliseconds kStall{4000};
// Faults that hit every send: three, plus the one libcurl resends by
// itself when the first dies on a kept-alive connection before answering
// (a reply cut mid-body is never resent that way).
constexpr int kEverySend = 4;

struct FaultCase {
  std::string name;
  int count;     // requests it hits
  bool service;  // a failed operation reports a service error (500), else a transport one
  bool midBody;  // cuts a reply body the service has already acted on
  std::function<void(Fault&)> shape;
};

std::vector<FaultCase> faultCases() {
  auto status = [](Fault& f) { f.kind = FaultKind::ErrorStatus; };
  auto scripted = [](std::function<void(vok::emulator::ScriptedReply&)> script) {
    return [script](Fault& f) {
      f.kind = FaultKind::Scripted;
      script(f.scripted);
    };
  };
  return {
      {"Status500Once", 1, true, false, status},
      {"Status500Twice", 2, true, false, status},
      {"Status500ThreeTimes", 3, true, false, status},
      {"ResetBeforeReply", kEverySend, false, false,
       [](Fault& f) { f.kind = FaultKind::ResetBeforeReply; }},
      {"ResetMidBody", 3, false, true,
       [](Fault& f) {
         f.kind = FaultKind::ResetAfterBytes;
         f.afterBytes = 20;
       }},
      {"StallOnce", 1, false, false,
       [](Fault& f) {
         f.kind = FaultKind::Stall;
         f.delay = kStall;
       }},
      {"StallMidBodyOnce", 1, false, true,
       [](Fault& f) {
         f.kind = FaultKind::StallAfterBytes;
         f.afterBytes = 20;
         f.delay = kStall;
       }},
      {"MalformedErrorDocument", kEverySend, true, false, scripted([](auto& s) {
         s.status = 500;
         s.headers = {{"Content-Type", "application/xml"}};
         s.body = "<?xml version=\"1.0\"?><Error><Code>Internal</Co";
       })},
      {"OversizedHeader", kEverySend, false, false, scripted([](auto& s) {
         s.status = 200;
         s.oversizedHeader = true;
       })},
      {"NotHttp", kEverySend, false, false,
       scripted([](auto& s) { s.raw = std::string("SSH-2.0-OpenSSH_9.2\r\n\r\ngarbage\n"); })},
  };
}

// One operation against one fault, with a bucket, key and folder of its own.
struct Row {
  explicit Row(const std::string& keyName) : key(keyName) {}

  std::string bucketName = freshName("faults");
  std::string key;
  std::shared_ptr<VOKBucket> bucket = openBucket(bucketName);
  std::shared_ptr<VOKClient> client = shortStallClient();
  TempDir dir;
  std::string content = patterned(kObjectSize, 7);
  Outcome outcome;
  bool finished = false;
  bool expectOk = false;

  std::shared_ptr<VOKData> data() {
    auto d = VOKData::initWithBucket(bucket, key);
    d->setClient(client);
    return d;
  }
  std::shared_ptr<VOKFile> file() {
    auto f = VOKFile::initWithBucket(bucket, key);
    f->setClient(client);
    return f;
  }
  void put() { emulator().putObject(bucketName, key, content); }
  std::string target() const { return (dir.path() / "target.bin").string(); }
  std::string source() const { return dir.write("source.bin", content); }
  std::optional<std::string> stored() const {
    const auto object = emulator().object(bucketName, key);
    return object ? std::optional(object->data) : std::nullopt;
  }
};
using RowPtr = std::shared_ptr<Row>;

// A blocking operation gets far more time than three stall limits.
void blocking(const RowPtr& row, std::function<void(Row&)> op) {
  row->finished = returnsWithin(std::chrono::seconds(60), [row, op] { op(*row); });
}

void queued(const RowPtr& row, const std::shared_ptr<VOKOperationQueue>& queue) {
  row->finished = row->outcome.wait(2 * kWait) && drained(queue);
}

std::shared_ptr<VOKOperationQueue> sharedQueue() {
  return VOKClient::sharedInstanceManage()->queue();
}

// The kept progress of one upload, read through a store of our own.
struct Records {
  std::optional<std::string> uploadId;
  std::optional<VOKStringMap> parts;
};

Records recordsOf(const std::string& key, const std::string& path) {
  vok::platform::KeyValueStore store(progressStorePath());
  const std::string suffix = key + VOKMultipart::hashOfPath(path) +
                             VOKMultipart::modificationDateOfPath(path).value_or("");
  VOKErrorPtr error;
  Records r;
  r.uploadId = store.stringForKey("uploadId" + suffix, error);
  EXPECT_EQ(error, nullptr) << describe(error);
  r.parts = store.dictionaryForKey("savedPart" + suffix, error);
  EXPECT_EQ(error, nullptr) << describe(error);
  return r;
}

std::string queryValue(const std::string& target, const std::string& name) {
  const auto at = target.find(name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

enum class Step { Initiate, Block, Complete };

struct Operation {
  std::string name;
  int attempts;        // sends it may make
  bool cuttable;       // its reply has a body to cut, and resending it is harmless
  bool progress;       // it reports progress
  std::string method;  // of the faulted request
  std::string step;    // after "^/KEY": the faulted request's target
  std::function<void(const RowPtr&)> run;         // runs to the outcome, checks its effects
  std::function<void(const RowPtr&)> after = {};  // once the sends are counted
};

// Runs one resumable upload of a two-part file and waits for its outcome.
void resumable(const RowPtr& row, const std::string& path, Outcome& outcome) {
  auto f = VOKFile::initWithBucket(row->bucket, row->key);
  f->setPath(path, "application/octet-stream");
  f->resumableUploadWithCallback(outcome.done(), outcome.progress());
  row->finished = outcome.wait(2 * kWait) && drained(sharedQueue());
}

Operation multipartStep(const std::string& name, Step step) {
  static const std::map<Step, std::pair<std::string, std::string>> targets = {
      {Step::Initiate, {"POST", "\\?uploads$"}},
      {Step::Block, {"PUT", "\\?partNumber=2&"}},
      {Step::Complete, {"POST", "\\?uploadId="}},
  };
  const auto& [method, target] = targets.at(step);
  // A complete request whose reply was cut has done its work at the
  // service: its own test below.
  return {name,
          3,
          step == Step::Initiate,
          true,
          method,
          target,
          [step](const RowPtr& r) {
            r->content = patterned(kBlock + 1, 11);
            const std::string path = r->source();
            resumable(r, path, r->outcome);
            const Records records = recordsOf(r->key, path);
            if (r->outcome.state().ok) {
              EXPECT_EQ(r->stored(), r->content);
              EXPECT_FALSE(records.uploadId);
              EXPECT_FALSE(records.parts);
              return;
            }
            switch (step) {
              case Step::Initiate:
                EXPECT_FALSE(records.uploadId) << "no upload id was given";
                EXPECT_FALSE(records.parts);
                break;
              case Step::Block: {
                const auto part2 = entriesWhere([&](const JournalEntry& e) {
                  return isOfKey(e, r->key) && e.target.find("?partNumber=2&") != std::string::npos;
                });
                ASSERT_FALSE(part2.empty());
                EXPECT_EQ(records.uploadId, queryValue(part2[0].target, "uploadId"));
                ASSERT_TRUE(records.parts);
                EXPECT_EQ(records.parts->size(), 1u) << "only part 1 was accepted";
                EXPECT_FALSE(records.parts->at("1").empty());
                break;
              }
              case Step::Complete:
                // Once the complete request went out, the parts are not kept.
                EXPECT_FALSE(records.uploadId);
                EXPECT_FALSE(records.parts);
                break;
            }
          },
          [step](const RowPtr& r) {
            if (r->outcome.state().ok) return;
            // The same file again, without faults: it must finish.
            Outcome again;
            resumable(r, (r->dir.path() / "source.bin").string(), again);
            const auto s = again.state();
            EXPECT_TRUE(s.ok) << describe(s.error);
            EXPECT_EQ(s.outcomes, 1);
            expectSaneProgress(s);
            EXPECT_EQ(r->stored(), r->content);
            if (step == Step::Block) {
              const auto part1 = entriesWhere([&](const JournalEntry& e) {
                return isOfKey(e, r->key) && e.target.find("?partNumber=1&") != std::string::npos;
              });
              EXPECT_EQ(part1.size(), 1u) << "the resumed upload sent part 1 again";
            }
          }};
}

// A download ends with the object in the target, or the target as it was;
// either way nothing else is left in its folder.
void expectDownloadKeptWhole(Row& r) {
  if (r.outcome.state().ok) {
    EXPECT_EQ(readFile(r.target()), r.content);
  } else {
    EXPECT_EQ(readFile(r.target()), "old content");
  }
  EXPECT_EQ(filesIn(r.dir.path()), std::vector<std::string>{"target.bin"});
}

void expectBody(Row& r, const std::string& wanted) {
  const auto s = r.outcome.state();
  if (s.ok) {
    ASSERT_TRUE(s.body);
    EXPECT_EQ(s.body->str(), wanted);
  } else {
    EXPECT_EQ(s.body, nullptr) << "a body with an error";
  }
}

constexpr std::int64_t kRangeBegin = 100;
constexpr std::int64_t kRangeEnd = 40099;

std::string rangeOf(const std::string& content) {
  return content.substr(kRangeBegin, kRangeEnd - kRangeBegin + 1);
}

std::vector<Operation> operations() {
  return {
      {"Get", 3, true, false, "GET", "$",
       [](const RowPtr& r) {
         r->put();
         auto d = r->data();
         blocking(r, [d](Row& row) {
           VOKErrorPtr error;
           auto body = d->get(error);
           row.outcome.returned(error, body);
         });
         expectBody(*r, r->content);
       }},
      {"GetRange", 3, true, false, "GET", "$",
       [](const RowPtr& r) {
         r->put();
         auto d = r->data();
         d->setRangeFrom(kRangeBegin, kRangeEnd);
         blocking(r, [d](Row& row) {
           VOKErrorPtr error;
           auto body = d->get(error);
           row.outcome.returned(error, body);
         });
         expectBody(*r, rangeOf(r->content));
       }},
      {"Upload", 3, false, false, "PUT", "$",
       [](const RowPtr& r) {
         auto d = r->data();
         d->setData(VOKBuffer::make(r->content), "application/octet-stream");
         blocking(r, [d](Row& row) {
           VOKErrorPtr error;
           d->upload(error);
           row.outcome.returned(error);
         });
         if (r->outcome.state().ok) {
           EXPECT_EQ(r->stored(), r->content);
         }
       }},
      {"Copy", 3, true, false, "PUT", "$",
       [](const RowPtr& r) {
         emulator().putObject(r->bucketName, r->key + "-src", r->content);
         auto d = r->data();
         blocking(r, [d](Row& row) {
           VOKErrorPtr error;
           d->copyFromBucket(row.bucketName, row.key + "-src", error);
           row.outcome.returned(error);
         });
         if (r->outcome.state().ok) {
           EXPECT_EQ(r->stored(), r->content);
         }
       }},
      {"Delete", 3, false, false, "DELETE", "$",
       [](const RowPtr& r) {
         r->put();
         auto d = r->data();
         blocking(r, [d](Row& row) {
           VOKErrorPtr error;
           d->deleteObject(error);
           row.outcome.returned(error);
         });
         if (r->outcome.state().ok) {
           EXPECT_FALSE(r->stored());
         }
       }},
      {"GetMeta", 1, false, false, "HEAD", "$",
       [](const RowPtr& r) {
         r->put();
         auto meta = VOKMeta::initWithBucket(r->bucket, r->key);
         blocking(r, [meta](Row& row) {
           VOKErrorPtr error;
           const auto headers = meta->getMeta(error);
           EXPECT_EQ(headers.has_value(), error == nullptr);
           row.outcome.returned(error);
         });
       }},
      {"DownloadTo", 3, true, false, "GET", "$",
       [](const RowPtr& r) {
         r->put();
         r->dir.write("target.bin", "old content");
         auto f = r->file();
         blocking(r, [f](Row& row) {
           VOKErrorPtr error;
           f->downloadTo(row.target(), error);
           row.outcome.returned(error);
         });
         expectDownloadKeptWhole(*r);
       }},
      {"FileUpload", 3, false, false, "PUT", "$",
       [](const RowPtr& r) {
         auto f = r->file();
         f->setPath(r->source(), "application/octet-stream");
         blocking(r, [f](Row& row) {
           VOKErrorPtr error;
           f->upload(error);
           row.outcome.returned(error);
         });
         if (r->outcome.state().ok) {
           EXPECT_EQ(r->stored(), r->content);
         }
       }},
      {"QueuedGet", 1, true, true, "GET", "$",
       [](const RowPtr& r) {
         r->put();
         r->data()->getWithDataCallback(r->outcome.data(), r->outcome.progress());
         queued(r, r->client->queue());
         expectBody(*r, r->content);
       }},
      {"QueuedGetRange", 1, true, true, "GET", "$",
       [](const RowPtr& r) {
         r->put();
         auto d = r->data();
         d->setRangeFrom(kRangeBegin, kRangeEnd);
         d->getWithDataCallback(r->outcome.data(), r->outcome.progress());
         queued(r, r->client->queue());
         expectBody(*r, rangeOf(r->content));
       }},
      {"QueuedUpload", 1, false, true, "PUT", "$",
       [](const RowPtr& r) {
         auto d = r->data();
         d->setData(VOKBuffer::make(r->content), "application/octet-stream");
         d->uploadWithUploadCallback(r->outcome.done(), r->outcome.progress());
         queued(r, r->client->queue());
         if (r->outcome.state().ok) {
           EXPECT_EQ(r->stored(), r->content);
         }
       }},
      {"QueuedCopy", 1, true, false, "PUT", "$",
       [](const RowPtr& r) {
         emulator().putObject(r->bucketName, r->key + "-src", r->content);
         r->data()->copyFromWithBucket(r->bucketName, r->key + "-src", r->outcome.done());
         queued(r, r->client->queue());
         if (r->outcome.state().ok) {
           EXPECT_EQ(r->stored(), r->content);
         }
       }},
      {"QueuedDelete", 1, false, false, "DELETE", "$",
       [](const RowPtr& r) {
         r->put();
         r->data()->deleteWithDeleteCallback(r->outcome.done());
         queued(r, r->client->queue());
         if (r->outcome.state().ok) {
           EXPECT_FALSE(r->stored());
         }
       }},
      {"QueuedGetMeta", 1, false, false, "HEAD", "$",
       [](const RowPtr& r) {
         r->put();
         VOKMeta::initWithBucket(r->bucket, r->key)->getWithMetaCallback(r->outcome.meta());
         queued(r, sharedQueue());
         const auto s = r->outcome.state();
         EXPECT_EQ(s.headers.has_value(), s.ok);
       }},
      {"QueuedDownloadTo", 1, true, true, "GET", "$",
       [](const RowPtr& r) {
         r->put();
         r->dir.write("target.bin", "old content");
         r->file()->downloadTo(r->target(), r->outcome.done(), r->outcome.progress());
         queued(r, r->client->queue());
         expectDownloadKeptWhole(*r);
       }},
      {"QueuedFileUpload", 1, false, true, "PUT", "$",
       [](const RowPtr& r) {
         auto f = r->file();
         f->setPath(r->source(), "application/octet-stream");
         f->uploadWithUploadCallback(r->outcome.done(), r->outcome.progress());
         queued(r, r->client->queue());
         if (r->outcome.state().ok) {
           EXPECT_EQ(r->stored(), r->content);
         }
       }},
      multipartStep("ResumableInitiate", Step::Initiate),
      multipartStep("ResumableSecondBlock", Step::Block),
      multipartStep("ResumableComplete", Step::Complete),
  };
}

// The requests a row's fault was aimed at, in arrival order.
std::vector<JournalEntry> aimedAt(const Operation& op, const Row& row, std::size_t atLeast) {
  const std::regex target("^/" + row.key + op.step);
  return waitForEntries(atLeast, [&](const JournalEntry& e) {
    return e.method == op.method && std::regex_search(e.target, target);
  });
}

// Whether the connection of `entry` had carried an earlier request.
bool onKeptAliveConnection(const JournalEntry& entry) {
  for (const auto& e : emulator().journal()) {
    if (e.connectionId == entry.connectionId && e.sequence < entry.sequence) return true;
  }
  return false;
}

void runRow(const FaultCase& fc, const Operation& op, int index) {
  SCOPED_TRACE(op.name + " / " + fc.name);
  auto row = std::make_shared<Row>(freshName("row") + "-" + std::to_string(index));
  row->expectOk = fc.count < op.attempts;
  const int sends = std::min(fc.count + 1, op.attempts);

  Fault fault;
  fc.shape(fault);
  fault.method = op.method;
  fault.targetPattern = "^/" + row->key + op.step;
  fault.count = fc.count;
  emulator().addFault(fault);

  op.run(row);
  ASSERT_TRUE(row->finished) << "no outcome, or the operation never returned";
  const auto s = row->outcome.state();
  EXPECT_EQ(s.outcomes, 1);
  EXPECT_EQ(s.ok, row->expectOk) << describe(s.error);
  if (s.ok) {
    EXPECT_EQ(s.error, nullptr);
  } else if (s.error) {
    if (fc.service) {
      EXPECT_EQ(s.error->domain(), VOK_SERVICE_ERROR_DOMAIN) << describe(s.error);
      EXPECT_EQ(s.error->code(), 500);
    } else {
      EXPECT_EQ(s.error->domain(), VOK_TRANSPORT_ERROR_DOMAIN) << describe(s.error);
    }
  } else {
    ADD_FAILURE() << "a failure without an error";
  }
  expectSaneProgress(s);
  if (s.ok && op.progress) {
    ASSERT_FALSE(s.progress.empty());
    EXPECT_EQ(s.progress.back(), 1.0f);
  }

  auto entries = aimedAt(op, *row, static_cast<std::size_t>(sends));
  std::size_t wanted = static_cast<std::size_t>(sends);
  // libcurl resends once by itself when a kept-alive connection dies
  // before any reply byte; only the steps after the first request of an
  // upload can meet that.
  if (fault.kind == FaultKind::ResetBeforeReply && !entries.empty() &&
      onKeptAliveConnection(entries.front())) {
    entries = aimedAt(op, *row, ++wanted);
  }
  EXPECT_EQ(entries.size(), wanted) << "sends";
  if (op.after) op.after(row);
}

// Rows run a few at once, each on keys of its own, so the stall rows cost
// one stall limit each instead of adding up.
void runConcurrently(const std::vector<std::function<void()>>& rows, int width) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < width; ++i) {
    threads.emplace_back([&] {
      for (std::size_t n; (n = next++) < rows.size();) rows[n]();
    });
  }
  for (auto& t : threads) t.join();
}

class FaultTable : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    vok::test::resetEmulator();
    // getMeta and the resumable upload send with the shared client's
    // limits: they cannot be given a client of their own.
    auto shared = VOKClient::sharedInstanceManage();
    savedStall_ = shared->stallTimeout();
    shared->setStallTimeout(2);
  }
  void TearDown() override {
    EXPECT_TRUE(drained(sharedQueue()));
    VOKClient::sharedInstanceManage()->setStallTimeout(savedStall_);
  }

 private:
  double savedStall_ = 0;
};

TEST_P(FaultTable, EveryOperationReportsOnceWithItsOwnSends) {
  const FaultCase& fc = GetParam();
  std::vector<std::function<void()>> rows;
  int index = 0;
  static const std::vector<Operation> ops = operations();
  for (const Operation& op : ops) {
    if (fc.midBody && !op.cuttable) continue;
    rows.emplace_back([&fc, &op, i = ++index] { runRow(fc, op, i); });
  }
  runConcurrently(rows, 6);
  RecordProperty("cases", static_cast<int>(rows.size()));
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(faultCases()),
                         [](const auto& info) { return info.param.name; });

class CompleteReply : public ::testing::Test {
 protected:
  void SetUp() override { vok::test::resetEmulator(); }
  void TearDown() override { EXPECT_TRUE(drained(sharedQueue())); }
};

// The service assembled the object, then the reply to the complete request
// was cut. The resend finds the upload gone (NoSuchUpload): the upload must
// still report the object it made, which is complete and equal to the file.
TEST_F(CompleteReply, CutAfterTheServiceCompletedIsReportedAsDone) {
  auto row = std::make_shared<Row>(freshName("complete-cut"));
  row->content = patterned(kBlock + 1, 13);
  const std::string path = row->source();
  Fault fault;
  fault.kind = FaultKind::ResetAfterBytes;
  fault.afterBytes = 20;
  fault.method = "POST";
  fault.targetPattern = "^/" + row->key + "\\?uploadId=";
  emulator().addFault(fault);

  Outcome outcome;
  resumable(row, path, outcome);
  ASSERT_TRUE(row->finished);
  const auto s = outcome.state();
  EXPECT_EQ(s.outcomes, 1);
  EXPECT_EQ(row->stored(), row->content) << "the service completed the object";
  EXPECT_TRUE(s.ok) << "reported failed for a complete object: " << describe(s.error);
}

}  // namespace
