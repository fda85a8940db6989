/*
 * Bundles the callbacks, and for a copy the source bucket and key, into one shared object that a
 * queued operation can carry to its worker.
 */
#include "vok/VOKBlocks.h"

std::shared_ptr<VOKBlocks> VOKBlocks::initWithOnePara(CompletionCallback onePara,
                                                      DataCallback twoPara,
                                                      ProgressCallback progress) {
  std::shared_ptr<VOKBlocks> blocks(new VOKBlocks());
  blocks->onePara_ = std::move(onePara);
  blocks->twoPara_ = std::move(twoPara);
  blocks->progress_ = std::move(progress);
  return blocks;
}

// The copy form: the data and progress callbacks are not set here.
std::shared_ptr<VOKBlocks> VOKBlocks::initWithBucket(std::string bucket, std::string key,
                                                     CompletionCallback onePara) {
  std::shared_ptr<VOKBlocks> blocks(new VOKBlocks());
  blocks->bucket_ = std::move(bucket);
  blocks->key_ = std::move(key);
  blocks->onePara_ = std::move(onePara);
  return blocks;
}
