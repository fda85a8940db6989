// Bad input through the public API, blocking, queued and resumable: each
// row either goes out exactly as asked, or ends every operation with one
// clear error and nothing sent; no input can add a header of its own, and
// no failed download leaves a partly written file.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FaultSupport.h"
#include "vok/VOKTypes.h"

using namespace vok::faults;
using vok::test::emulator;

namespace {

// What one row sets up: the handle's key and fields and the files it uses.
struct Subject {
  // Members are initialised in the order they are declared, and later ones read earlier ones:
  // bucket needs bucketName, while source and target need dir. Moving bucketName below bucket, or
  // dir below source, would read a member that is not built yet.
  std::string bucketName = freshName("bad");
  std::shared_ptr<VOKBucket> bucket = signedBucket(bucketName);
  // A client per subject gives each row its own queue, so draining it waits for this row's
  // operations and no others.
  std::shared_ptr<VOKClient> client = VOKClient::init();
  std::string key = "k";
  std::vector<std::pair<std::string, std::string>> meta;
  std::string contentType = "text/plain";
  TempDir dir;
  std::string source = dir.write("source.bin", "the file's bytes");
  std::string target = (dir.path() / "target.bin").string();
};

using Operation = std::function<Outcome::State(Subject&)>;

// Builds a new handle from the subject for each operation, so nothing set by one operation carries
// over to the next. Handle must offer initWithBucket, setClient and setMetaKey. Metadata is
// applied exactly as the row gave it, since the bad names and values are the point of the test.
template <class Handle>
std::shared_ptr<Handle> handle(Subject& s) {
  auto h = Handle::initWithBucket(s.bucket, s.key);
  h->setClient(s.client);
  for (const auto& [name, value] : s.meta) h->setMetaKey(name, value);
  return h;
}

// Puts a blocking call into the same State as a queued one, so one set of checks serves both. A
// null error counts as success. The outcome count is 1 by construction and the progress list stays
// empty.
Outcome::State blockingOutcome(const VOKErrorPtr& error) {
  Outcome o;
  o.returned(error);
  return o.state();
}

// A queued operation to its outcome, and until its queue has let go of it.
Outcome::State settle(Outcome& o, const std::shared_ptr<VOKOperationQueue>& queue) {
  // The wait ends at the first callback. Draining the queue before reading the state lets a wrong
  // second callback arrive and be counted, which the check for exactly one outcome depends on.
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_TRUE(o.wait()) << "no outcome";
  EXPECT_TRUE(drained(queue));
  return o.state();
}

// The name is more than a label for traces: UploadSourcesThatCannotBeReadSendNothing picks its
// operations by it. Renaming one can silently drop it from that test.
struct NamedOperation {
  std::string name;
  Operation run;
};

// Operations that send a content type and metadata. Both copies read an object named "src" in the
// subject's bucket, so a test that expects them to succeed must put it there first.
std::vector<NamedOperation> metadataOperations() {
  return {
      {"upload",
       [](Subject& s) {
         auto d = handle<VOKData>(s);
         d->setData(VOKBuffer::make("bytes"), s.contentType);
         VOKErrorPtr e;
         d->upload(e);
         return blockingOutcome(e);
       }},
      {"copy",
       [](Subject& s) {
         auto d = handle<VOKData>(s);
         d->setContentType(s.contentType);
         VOKErrorPtr e;
         d->copyFromBucket(s.bucketName, "src", e);
         return blockingOutcome(e);
       }},
      {"file upload",
       [](Subject& s) {
         auto f = handle<VOKFile>(s);
         f->setPath(s.source, s.contentType);
         VOKErrorPtr e;
         f->upload(e);
         return blockingOutcome(e);
       }},
      {"queued upload",
       [](Subject& s) {
         auto d = handle<VOKData>(s);
         d->setData(VOKBuffer::make("bytes"), s.contentType);
         // The callbacks hold the recorder's state through a shared pointer. If settle gives up
         // waiting, a late callback still writes to live memory although this local is gone.
         Outcome o;
         d->uploadWithUploadCallback(o.done(), o.progress());
         return settle(o, s.client->queue());
       }},
      {"queued copy",
       [](Subject& s) {
         auto d = handle<VOKData>(s);
         d->setContentType(s.contentType);
         Outcome o;
         d->copyFromWithBucket(s.bucketName, "src", o.done());
         return settle(o, s.client->queue());
       }},
      {"queued file upload",
       [](Subject& s) {
         auto f = handle<VOKFile>(s);
         f->setPath(s.source, s.contentType);
         Outcome o;
         f->uploadWithUploadCallback(o.done(), o.progress());
         return settle(o, s.client->queue());
       }},
      {"resumable upload",
       [](Subject& s) {
         auto f = handle<VOKFile>(s);
         f->setPath(s.source, s.contentType);
         Outcome o;
         f->resumableUploadWithCallback(o.done(), o.progress());
         // The resumable upload runs on the shared client's queue, although its handle was given
         // s.client. Draining s.client's queue here would wait for nothing.
         return settle(o, VOKClient::sharedInstanceManage()->queue());
       }},
  };
}

std::vector<NamedOperation> downloadOperations() {
  return {
      {"downloadTo",
       [](Subject& s) {
         VOKErrorPtr e;
         handle<VOKFile>(s)->downloadTo(s.target, e);
         return blockingOutcome(e);
       }},
      {"queued downloadTo",
       [](Subject& s) {
         Outcome o;
         // The handle is a temporary and this reference to it ends with the statement, while the
         // operation may still be waiting in the queue. Only the outcome and the queue are held on
         // to here.
         handle<VOKFile>(s)->downloadTo(s.target, o.done(), o.progress());
         return settle(o, s.client->queue());
       }},
  };
}

// Every operation, in an order in which each finds what it needs: the
// uploads make the object the reads and the copy use, the deletes end.
std::vector<NamedOperation> everyOperation() {
  // The seven metadata operations come first because the uploads among them create the object that
  // the downloads, gets and getMetas read. With the two downloads and the six added below, the
  // list has 15 entries.
  std::vector<NamedOperation> ops = metadataOperations();
  const auto downloads = downloadOperations();
  ops.insert(ops.end(), downloads.begin(), downloads.end());
  ops.push_back({"get", [](Subject& s) {
                   VOKErrorPtr e;
                   const auto body = handle<VOKData>(s)->get(e);
                   // A body and an error exclude each other: exactly one of them must be present
                   // after the call.
                   EXPECT_EQ(body != nullptr, e == nullptr);
                   return blockingOutcome(e);
                 }});
  ops.push_back({"getMeta", [](Subject& s) {
                   VOKErrorPtr e;
                   const auto headers = VOKMeta::initWithBucket(s.bucket, s.key)->getMeta(e);
                   EXPECT_EQ(headers.has_value(), e == nullptr);
                   return blockingOutcome(e);
                 }});
  ops.push_back({"queued get", [](Subject& s) {
                   Outcome o;
                   handle<VOKData>(s)->getWithDataCallback(o.data(), o.progress());
                   return settle(o, s.client->queue());
                 }});
  ops.push_back({"queued getMeta", [](Subject& s) {
                   Outcome o;
                   VOKMeta::initWithBucket(s.bucket, s.key)->getWithMetaCallback(o.meta());
                   // Like the resumable upload, the queued getMeta is settled on the shared
                   // client's queue; no client is passed to VOKMeta here.
                   return settle(o, VOKClient::sharedInstanceManage()->queue());
                 }});
  ops.push_back({"delete", [](Subject& s) {
                   VOKErrorPtr e;
                   handle<VOKData>(s)->deleteObject(e);
                   return blockingOutcome(e);
                 }});
  ops.push_back({"queued delete", [](Subject& s) {
                   Outcome o;
                   handle<VOKData>(s)->deleteWithDeleteCallback(o.done());
                   return settle(o, s.client->queue());
                 }});
  return ops;
}

// Headers the library itself sends; anything else came from the input.
bool ownHeader(const std::string& name) {
  static const char* const own[] = {
      "Host",        "Accept",         "Date",       "Authorization", "Content-Type",
      "Content-Md5", "Content-Length", "User-Agent", "Range",         "x-vok-copy-source"};
  // Header names are case-insensitive in HTTP, so the comparison ignores case. A name such as
  // X-Forged matches nothing in the list or the prefix below and is reported as injected.
  for (const char* n : own) {
    if (strcasecmp(n, name.c_str()) == 0) return true;
  }
  // 11 is the length of "x-vok-meta-", so only the prefix is compared: x-vok-meta-a passes
  // whatever follows the last dash.
  return strncasecmp(name.c_str(), "x-vok-meta-", 11) == 0;
}

enum class Expect {
  Sent,     // the requests go out exactly as asked; the outcomes are the service's
  Refused,  // every operation fails with the row's error and nothing is sent
};

// One table entry. prepare spoils a fresh Subject, then the operations run on it in order, sharing
// that Subject and its bucket, and expect, domain and code say how each must end.
struct Row {
  std::string name;
  std::function<void(Subject&)> prepare;
  std::vector<NamedOperation> operations;
  Expect expect;
  std::string domain;  // Refused: of the error; Sent: empty when every operation succeeds
  // Without a value the code is not checked, only the domain. The transport rows use this.
  std::optional<std::int64_t> code = std::nullopt;
  // Sent: what each request must carry.
  std::function<void(const Subject&, const vok::emulator::JournalEntry&)> onWire = {};
};

void setKey(Subject& s, std::string key) { s.key = std::move(key); }

std::vector<Row> rows() {
  const std::string client = VOK_CLIENT_ERROR_DOMAIN;
  const std::string transport = VOK_TRANSPORT_ERROR_DOMAIN;
  const std::string service = VOK_SERVICE_ERROR_DOMAIN;
  const std::int64_t invalid = VOK_CLIENT_ERROR_INVALID_ARGUMENT;
  // These small factories return functions that own copies of their arguments. The rows are used
  // after rows() has returned, so capturing its locals by reference would leave dangling
  // references.
  auto key = [](std::string k) { return [k](Subject& s) { setKey(s, k); }; };
  auto meta = [](std::string name, std::string value) {
    return [name, value](Subject& s) { s.meta.emplace_back(name, value); };
  };
  // The request's path, its query apart.
  auto path = [](std::string p) {
    // Cutting at the first '?' lets one expectation fit every request of a row: "/a%3Fb?uploads"
    // and "/a%3Fb" both give "/a%3Fb". Were the key's own '?' sent unencoded, the cut would leave
    // "/a" and the check would fail. Without a '?', find returns npos and the whole target is
    // compared.
    return [p](const Subject&, const vok::emulator::JournalEntry& e) {
      EXPECT_EQ(e.target.substr(0, e.target.find('?')), p) << e.method << " " << e.target;
    };
  };
  auto type = [](std::string t) { return [t](Subject& s) { s.contentType = t; }; };
  auto token = [](std::string t) {
    // Replaces the subject's signer with one that ignores the request and returns the fixed
    // string, so the row decides the Authorization value completely.
    return [t](Subject& s) { s.bucket->setGenerateToken([t](auto&&...) { return t; }); };
  };
  // Far above any real token, below the emulator's limit for one header line.
  const std::string huge(6 * 1024, 'T');
  const auto all = everyOperation();
  const auto withMeta = metadataOperations();
  // Fields are given by position, so a Sent row that has a wire check but no code must write
  // std::nullopt to reach onWire. Strings with a NUL pass their length explicitly, since building
  // one from a plain literal would stop at the NUL.
  return {
      {"empty key", key(""), all, Expect::Refused, client, invalid},
      // Any other key is usable: what may not stand in a path is encoded.
      {"key with ?", key("a?b"), all, Expect::Sent, "", std::nullopt, path("/a%3Fb")},
      {"key with #", key("a#b"), all, Expect::Sent, "", std::nullopt, path("/a%23b")},
      {"key with a blank", key("a b"), all, Expect::Sent, "", std::nullopt, path("/a%20b")},
      {"key with CR", key("a\rb"), all, Expect::Sent, "", std::nullopt, path("/a%0Db")},
      {"key with LF", key("a\nb"), all, Expect::Sent, "", std::nullopt, path("/a%0Ab")},
      {"key with NUL", key(std::string("a\0b", 3)), all, Expect::Sent, "", std::nullopt,
       path("/a%00b")},
      {"non-ASCII key", key("caf\xC3\xA9"), all, Expect::Sent, "", std::nullopt,
       path("/caf%C3%A9")},
      // Encoded, so that nothing on the way resolves them.
      {"dot segments", key("../x"), all, Expect::Sent, "", std::nullopt, path("/%2E%2E/x")},
      // The emulator refuses a target this long (414), but it went out whole.
      {"10,000-character key", key(std::string(10000, 'k')), all, Expect::Sent, service, 414,
       [](const Subject& s, const auto& e) { EXPECT_EQ(e.target.substr(0, 10001), "/" + s.key); }},
      {"metadata name with CR LF", meta("x-vok-meta-a\r\nX-Forged", "v"), withMeta, Expect::Refused,
       transport},
      {"metadata name with a colon", meta("x-vok-meta-a: X-Forged", "v"), withMeta, Expect::Refused,
       transport},
      {"empty metadata name", meta("", "v"), withMeta, Expect::Refused, transport},
      {"metadata value with LF", meta("x-vok-meta-a", "v\nX-Forged: 1"), withMeta, Expect::Refused,
       transport},
      {"metadata value with CR", meta("x-vok-meta-a", "v\rX-Forged: 1"), withMeta, Expect::Refused,
       transport},
      {"metadata value with NUL", meta("x-vok-meta-a", std::string("v\0w", 3)), withMeta,
       Expect::Refused, transport},
      {"non-ASCII metadata value", meta("x-vok-meta-a", "caf\xC3\xA9 au lait"), withMeta,
       Expect::Sent, "", std::nullopt,
       [](const Subject&, const auto& e) {
         // Only the initiate request of an upload carries metadata.
         if (e.method == "PUT" && e.target.find('?') != std::string::npos) return;
         // The request that completes an upload names its uploadId and is skipped. The initiate
         // request, whose target ends in "?uploads", is also a POST but does not match, so its
         // metadata is checked below.
         if (e.method == "POST" && e.target.find("?uploadId=") != std::string::npos) return;
         EXPECT_EQ(e.header("x-vok-meta-a"), "caf\xC3\xA9 au lait") << e.method << " " << e.target;
       }},
      {"content type with CR LF", type("text/plain\r\nX-Forged: 1"), withMeta, Expect::Refused,
       transport},
      {"content type with LF", type("text/plain\nX-Forged: 1"), withMeta, Expect::Refused,
       transport},
      {"empty bucket name", [](Subject& s) { s.bucket->setBucketName(""); }, all, Expect::Refused,
       client, invalid},
      {"token with CR LF", token("VOK a:b\r\nX-Forged: 1"), all, Expect::Refused, transport},
      {"token with LF", token("VOK a:b\nX-Forged: 1"), all, Expect::Refused, transport},
      // The service refuses what these sign, but they go out as given.
      {"empty token", token(""), all, Expect::Sent, service, 403,
       [](const Subject&, const auto& e) {
         // Presence and value are checked apart, because an Authorization header with an empty
         // value is not the same as no such header.
         EXPECT_TRUE(e.hasHeader("Authorization"));
         EXPECT_EQ(e.header("Authorization"), "");
       }},
      {"6 KiB token", token(huge), all, Expect::Sent, service, 403,
       [huge](const Subject&, const auto& e) { EXPECT_EQ(e.header("Authorization"), huge); }},
  };
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override { vok::test::resetEmulator(); }
};

TEST_F(BadInput, EachRowGoesOutAsAskedOrFailsClearlyWithNothingSent) {
  int passed = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // SetUp resets once per test, but this test runs many rows. Without a reset for each, the
    // journal checks below would see the requests of earlier rows.
    vok::test::resetEmulator();
    Subject s;
    // The source goes under s.bucketName, which the row for the empty bucket name leaves alone:
    // that row changes only the handle's bucket. The copies in it therefore still name a valid
    // source, and the refusal comes from the target bucket.
    emulator().putObject(s.bucketName, "src", "source object");
    row.prepare(s);
    const auto before = ::testing::Test::HasFailure();
    for (const auto& op : row.operations) {
      SCOPED_TRACE(op.name);
      const Outcome::State o = op.run(s);
      EXPECT_EQ(o.outcomes, 1);
      expectSaneProgress(o);
      // Sent does not imply success. The empty token row is Sent with the service domain, so its
      // requests must go out and yet each operation must fail with code 403.
      const bool wantOk = row.expect == Expect::Sent && row.domain.empty();
      EXPECT_EQ(o.ok, wantOk) << describe(o.error);
      if (wantOk) continue;
      // The checks below dereference the error, so a missing one ends the whole test here and the
      // remaining rows do not run.
      ASSERT_NE(o.error, nullptr);
      EXPECT_EQ(o.error->domain(), row.domain) << describe(o.error);
      if (row.code) {
        EXPECT_EQ(o.error->code(), *row.code) << describe(o.error);
      }
      if (row.expect == Expect::Refused) {
        const auto message = o.error->details().find(ERROR_MESSAGE);
        EXPECT_TRUE(message != o.error->details().end() && !message->second.empty())
            << "an error that does not say why: " << describe(o.error);
      }
    }
    if (row.expect == Expect::Refused) {
      EXPECT_TRUE(emulator().journal().empty()) << emulator().journal().size() << " sent";
    } else {
      // Every operation sent at least once.
      const auto journal = waitForEntries(row.operations.size(), [](const auto&) { return true; });
      // At least, not exactly: a resumable upload takes several requests, so a row of 15
      // operations may journal more than 15.
      EXPECT_GE(journal.size(), row.operations.size());
      for (const auto& e : journal) {
        for (const auto& [name, value] : e.headers) {
          EXPECT_TRUE(ownHeader(name)) << "injected header " << name << ": " << value;
        }
        if (row.onWire) row.onWire(s, e);
      }
    }
    // No download left anything behind: the folder holds the upload source,
    // and the target only where downloads succeeded.
    auto files = filesIn(s.dir.path());
    std::erase(files, "source.bin");
    // Where downloads had to fail, target.bin stays in the list and counts as left behind, as does
    // a temporary file under any name in either case.
    if (row.expect == Expect::Sent && row.domain.empty()) std::erase(files, "target.bin");
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(files.empty()) << "left behind: " << files.front();
    if (!before && !::testing::Test::HasFailure()) ++passed;
  }
  RecordProperty("rows passed", passed);
  std::printf("%d rows passed\n", passed);
}

TEST_F(BadInput, IllegalRangesThrowAndChangeNothing) {
  // Covers an end before its beginning, a negative value on either side, and the smallest 64-bit
  // value, where arithmetic such as end minus begin could overflow.
  const struct {
    std::int64_t begin, end;
  } cases[] = {{5, 4}, {-1, 3}, {3, -1}, {INT64_MIN, 0}, {0, INT64_MIN}};
  Subject s;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + "-" + std::to_string(c.end));
    // A new handle for each case, so a range wrongly accepted in one cannot show up in the checks
    // of the next.
    auto d = handle<VOKData>(s);
    try {
      d->setRangeFrom(c.begin, c.end);
      // Reached only if setRangeFrom did not throw. It records the failure without leaving the
      // test, so the state checks below still run.
      ADD_FAILURE() << "no exception";
    } catch (const VOKException& e) {
      EXPECT_EQ(e.reason(), "illegal range");
      EXPECT_EQ(e.name(), "illegal range");
    }
    EXPECT_FALSE(d->isRange());
    EXPECT_EQ(d->range()->begin(), 0);
    EXPECT_EQ(d->range()->end(), 0);
  }
  EXPECT_TRUE(emulator().journal().empty());
}

// A legal range past the object's end goes out as asked; the service
// answers with what it has.
TEST_F(BadInput, RangePastTheEndGoesOutAsAsked) {
  Subject s;
  emulator().putObject(s.bucketName, s.key, "0123456789");
  auto d = handle<VOKData>(s);
  // The end does not fit in 32 bits, so the header check below would also show a narrowed value.
  d->setRangeFrom(4, 1000000000000);
  VOKErrorPtr error;
  const auto body = d->get(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  // The object has ten bytes, at offsets 0 to 9. A range from 4 therefore yields the six bytes at
  // 4 to 9, however far its end lies beyond them.
  EXPECT_EQ(body->str(), "456789");
  const auto journal = waitForEntries(1, [](const auto&) { return true; });
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].header("Range"), "bytes=4-1000000000000");
}

// Targets a download cannot be written to: the GET goes out once, the
// download fails with the file error, and nothing is left at the target.
TEST_F(BadInput, DownloadTargetsThatCannotBeWrittenLeaveNothing) {
  // target prepares the obstacle in the subject's folder and returns the path to download to.
  // unchanged runs after the operation and checks that the obstacle is as it was.
  const struct Case {
    std::string name;
    std::function<std::string(const TempDir&)> target;  // made in the folder
    std::function<void(const TempDir&, const std::string&)> unchanged;
  } cases[] = {
      {"missing folder",
       [](const TempDir& d) { return (d.path() / "missing" / "target.bin").string(); },
       [](const TempDir& d, const std::string&) {
         // The download must not create the missing parent folder to make room for its file.
         EXPECT_FALSE(std::filesystem::exists(d.path() / "missing"));
       }},
      {"folder that cannot be written",
       [](const TempDir& d) {
         // The kernel refuses new files in /proc, even to root.
         if (geteuid() == 0) return std::string("/proc/vok-target.bin");
         std::filesystem::create_directory(d.path() / "locked");
         // Mode 0500 lets the owner list and enter the folder but not create files in it. Root is
         // not held back by these bits, which is why root gets another path above.
         chmod((d.path() / "locked").c_str(), 0500);
         return (d.path() / "locked" / "target.bin").string();
       },
       [](const TempDir& d, const std::string& target) {
         EXPECT_FALSE(std::filesystem::exists(target));
         if (geteuid() != 0) {
           EXPECT_TRUE(filesIn(d.path() / "locked").empty());
           // Gives write permission back after the listing. Without it, a file left inside could
           // not be deleted by a user other than root.
           chmod((d.path() / "locked").c_str(), 0700);
         }
       }},
      {"directory as target",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.path() / "dir");
         return (d.path() / "dir").string();
       },
       [](const TempDir& d, const std::string& target) {
         EXPECT_TRUE(std::filesystem::is_directory(target));
         EXPECT_TRUE(filesIn(target).empty());
         // filesIn returns sorted names, so the expected list must be sorted too. source.bin is
         // there because every Subject writes it; a further name would be a temporary file left
         // beside the target.
         EXPECT_EQ(filesIn(d.path()), (std::vector<std::string>{"dir", "source.bin"}));
       }},
  };
  for (const Case& c : cases) {
    for (const auto& op : downloadOperations()) {
      SCOPED_TRACE(c.name + " / " + op.name);
      vok::test::resetEmulator();
      Subject s;
      emulator().putObject(s.bucketName, s.key, "the object");
      // The Subject must exist first, because the case builds its obstacle inside the subject's
      // own folder. This replaces the default target.bin.
      s.target = c.target(s.dir);
      const auto o = op.run(s);
      EXPECT_EQ(o.outcomes, 1);
      EXPECT_FALSE(o.ok);
      ASSERT_NE(o.error, nullptr);
      EXPECT_EQ(o.error->domain(), VOK_FILE_ERROR_DOMAIN) << describe(o.error);
      c.unchanged(s.dir, s.target);
      EXPECT_EQ(waitForEntries(1, [](const auto&) { return true; }).size(), 1u);
    }
  }
}

// Sources an upload cannot read: the file error, and nothing sent.
TEST_F(BadInput, UploadSourcesThatCannotBeReadSendNothing) {
  const struct Case {
    std::string name;
    std::function<std::string(const TempDir&)> source;
  } cases[] = {
      {"missing file", [](const TempDir& d) { return (d.path() / "missing.bin").string(); }},
      {"directory",
       [](const TempDir& d) {
         // A directory does exist at this path, so this case fails for another reason than the
         // missing file does.
         std::filesystem::create_directory(d.path() / "dir");
         return (d.path() / "dir").string();
       }},
  };
  for (const Case& c : cases) {
    for (const auto& op : metadataOperations()) {
      // Selects "file upload", "queued file upload" and "resumable upload". The other operations
      // send a buffer or copy an object and never open s.source, so they would succeed or fail for
      // unrelated reasons.
      const bool readsFile =
          op.name.find("file") != std::string::npos || op.name == "resumable upload";
      if (!readsFile) continue;
      SCOPED_TRACE(c.name + " / " + op.name);
      vok::test::resetEmulator();
      Subject s;
      s.source = c.source(s.dir);
      const auto o = op.run(s);
      EXPECT_EQ(o.outcomes, 1);
      EXPECT_FALSE(o.ok);
      ASSERT_NE(o.error, nullptr);
      EXPECT_EQ(o.error->domain(), VOK_FILE_ERROR_DOMAIN) << describe(o.error);
      // For the resumable upload this means that not even the initiate request went out, so no
      // upload was started at the service for a file that cannot be read.
      EXPECT_TRUE(emulator().journal().empty());
    }
  }
}

}  // namespace
