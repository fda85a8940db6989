// The deletion of many keys of one bucket for rm -r and rb --force: in
// batches with DeleteObjects where the store has it, else one by one. Each
// key deleted is reported on standard error, as is each key the store
// failed on; a request that failed ends the removal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Session.h"
#include "vok/VOKTypes.h"

class VOKBucket;

namespace vok::tools {

class KeyRemoval {
 public:
  // `what` names the command in failure lines ("rm -r photos/2024").
  KeyRemoval(const Session& session, std::string bucket, std::string what);

  // Deletes `keys`; nullptr unless a request failed (per-key failures are
  // reported and counted, and the removal goes on).
  VOKErrorPtr remove(const std::vector<std::string>& keys);
  std::size_t deleted() const { return deleted_; }
  std::size_t failed() const { return failed_; }

 private:
  VOKErrorPtr removeOneByOne(const std::vector<std::string>& keys);

  std::shared_ptr<VOKBucket> bucket_;
  std::string bucketName_;
  std::string what_;
  bool batches_;
  std::size_t deleted_ = 0;
  std::size_t failed_ = 0;
};

// The unfinished uploads of the bucket, each aborted and reported; nullptr
// unless one failed.
VOKErrorPtr abortAllUploads(const Session& session, const std::string& bucket);

}  // namespace vok::tools
