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
  ~VOKBlocks();
  // An upload or download: the completion (upload), data (download) and
  // progress callbacks; any may be absent.
  static std::shared_ptr<VOKBlocks> initWithOnePara(CompletionCallback onePara,
                                                    DataCallback twoPara,
                                                    ProgressCallback progress);
  // A copy: the source bucket name and key, and the completion callback.
  static std::shared_ptr<VOKBlocks> initWithBucket(std::string bucket, std::string key,
                                                   CompletionCallback onePara);

  const CompletionCallback& onePara() const;
  void setOnePara(CompletionCallback v);
  const DataCallback& twoPara() const;
  void setTwoPara(DataCallback v);
  const ProgressCallback& progress() const;
  void setProgress(ProgressCallback v);
  const std::optional<std::string>& bucket() const;
  void setBucket(std::optional<std::string> v);
  const std::optional<std::string>& key() const;
  void setKey(std::optional<std::string> v);

 private:
  VOKBlocks();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
