// vok mb, vok rb and vok ls without a bucket: the bucket calls of S3-style
// stores. The vok service makes buckets on first use and has none of them,
// so under its profile each says so before anything is sent.
#include <nlohmann/json.hpp>

#include <iostream>

#include "Commands.h"
#include "ErrorText.h"
#include "Interrupts.h"
#include "KeyRemoval.h"
#include "ObjectPath.h"
#include "ProgressMeter.h"
#include "Session.h"
#include "TerminalText.h"
#include "vok/VOKBucketAdmin.h"
#include "vok/VOKListing.h"

namespace vok::tools {

namespace {

// BUCKET, BUCKET/ or s3://BUCKET; a key after it is a usage error.
std::string bucketName(const std::string& text) {
  const ObjectPath path = parseObjectPrefix(text);
  if (!path.key.empty()) throw UsageError("\"" + text + "\" is not a bucket name");
  return path.bucket;
}

int noBucketCalls(const std::string& what, const std::string& missing, const std::string& instead) {
  std::cerr << "vok: " << printable(what) << ": the vok service has no call that " << missing
            << " (S3-style stores have: --service-profile s3); " << instead << "\n";
  return kExitFailure;
}

// Every object and unfinished upload of the bucket, for rb --force.
VOKErrorPtr emptyBucket(const Session& session, const std::string& bucket, const std::string& what,
                        std::size_t& failed) {
  KeyRemoval removal(session, bucket, what);
  VOKErrorPtr error;
  VOKListing::initWithBucket(session.bucket(bucket))
      ->listAllObjects(
          {},
          [&](VOKListPage page) -> VOKErrorPtr {
            std::vector<std::string> keys;
            for (auto& entry : page.entries) keys.push_back(std::move(entry.key));
            return removal.remove(keys);
          },
          error);
  failed = removal.failed();
  if (error) return error;
  return abortAllUploads(session, bucket);
}

}  // namespace

int runMakeBucket(const GlobalOptions& global, const MakeBucketOptions& options) {
  const std::string bucket = bucketName(options.bucket);
  const std::string what = "mb " + bucket;
  Session session(global);
  if (!session.s3()) return noBucketCalls(what, "makes a bucket", "it makes one on first use");
  VOKErrorPtr error;
  runInterruptibly(
      [&] { VOKBucketAdmin::initWithBucket(session.bucket(bucket))->createBucket(error); });
  if (error) return reportFailure(what, error, session.hintFor(*error));
  if (!quiet()) std::cerr << "made bucket " << printable(bucket) << "\n";
  return kExitOk;
}

int runRemoveBucket(const GlobalOptions& global, const RemoveBucketOptions& options) {
  const std::string bucket = bucketName(options.bucket);
  const std::string what = "rb " + bucket;
  Session session(global);
  if (!session.s3())
    return noBucketCalls(what, "removes a bucket", "rm -r BUCKET deletes its objects");
  VOKErrorPtr error;
  std::size_t failed = 0;
  if (options.force) {
    runInterruptibly([&] { error = emptyBucket(session, bucket, what, failed); });
    if (error) return reportFailure(what, error, session.hintFor(*error));
    if (failed > 0) {
      std::cerr << "vok: " << printable(what) << ": " << failed
                << " objects not deleted (named above); the bucket is kept\n";
      return kExitFailure;
    }
  }
  runInterruptibly(
      [&] { VOKBucketAdmin::initWithBucket(session.bucket(bucket))->deleteBucket(error); });
  if (error) {
    std::string hint = session.hintFor(*error);
    if (hint.empty() && serviceCode(*error) == "BucketNotEmpty") {
      hint = "rb --force deletes its objects and unfinished uploads first";
    }
    return reportFailure(what, error, hint);
  }
  std::cerr << "removed bucket " << printable(bucket) << "\n";
  return kExitOk;
}

int runListBuckets(const GlobalOptions& global, const ListOptions& options) {
  Session session(global);
  if (!session.s3()) return noBucketCalls("ls", "lists buckets", "name one: vok ls BUCKET");
  VOKErrorPtr error;
  std::optional<std::vector<VOKBucketEntry>> buckets;
  runInterruptibly([&] {
    // Any name will do: the list is the store's, not a bucket's.
    buckets = VOKBucketAdmin::initWithBucket(session.bucket("any"))->listBuckets(error);
  });
  if (!buckets) return reportFailure("ls", error, session.hintFor(*error));
  if (options.json) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& b : *buckets)
      all.push_back({{"name", b.name}, {"creationDate", b.creationDate}});
    std::cout << jsonText(all) << "\n";
    return kExitOk;
  }
  for (const auto& b : *buckets) {
    const std::string& d = b.creationDate;
    // "2027-01-03T14:00:00.000Z" as "2027-01-03 14:00:00", as ls -l shows dates.
    const std::string date =
        d.size() >= 19 && d[10] == 'T' ? d.substr(0, 10) + " " + d.substr(11, 8) : d;
    std::cout << printable(date) << "  " << printable(b.name) << "\n";
  }
  return kExitOk;
}

}  // namespace vok::tools
