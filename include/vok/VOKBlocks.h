// The callback holder of a queued data operation: what the worker needs
// besides the object itself. A plain record; the callback setters store
// copies. Not synchronised: it is filled before it is queued and then only
// read by the one worker that runs the operation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vok/VOKTypes.h"

class VOKBlocks {
 public:
  // An upload or download: the completion (upload), data (download) and
  // progress callbacks; any may be absent.
  static std::shared_ptr<VOKBlocks> initWithOnePara(CompletionCallback onePara,
                                                    DataCallback twoPara,
                                                    ProgressCallback progress);
  // A copy: the source bucket name and key, and the completion callback.
  static std::shared_ptr<VOKBlocks> initWithBucket(std::string bucket, std::string key,
                                                   CompletionCallback onePara);

  const CompletionCallback& onePara() const { return onePara_; }
  void setOnePara(CompletionCallback v) { onePara_ = std::move(v); }
  const DataCallback& twoPara() const { return twoPara_; }
  void setTwoPara(DataCallback v) { twoPara_ = std::move(v); }
  const ProgressCallback& progress() const { return progress_; }
  void setProgress(ProgressCallback v) { progress_ = std::move(v); }
  const std::optional<std::string>& bucket() const { return bucket_; }
  void setBucket(std::optional<std::string> v) { bucket_ = std::move(v); }
  const std::optional<std::string>& key() const { return key_; }
  void setKey(std::optional<std::string> v) { key_ = std::move(v); }

 private:
  VOKBlocks() = default;

  CompletionCallback onePara_;
  DataCallback twoPara_;
  ProgressCallback progress_;
  std::optional<std::string> bucket_;
  std::optional<std::string> key_;
};
