#include "vok/VOKBlocks.h"

struct VOKBlocks::Impl {
  CompletionCallback onePara;
  DataCallback twoPara;
  ProgressCallback progress;
  std::optional<std::string> bucket;
  std::optional<std::string> key;
};

VOKBlocks::VOKBlocks() : impl_(std::make_unique<Impl>()) {}

VOKBlocks::~VOKBlocks() = default;

std::shared_ptr<VOKBlocks> VOKBlocks::initWithOnePara(CompletionCallback onePara,
                                                      DataCallback twoPara,
                                                      ProgressCallback progress) {
  std::shared_ptr<VOKBlocks> blocks(new VOKBlocks());
  blocks->impl_->onePara = std::move(onePara);
  blocks->impl_->twoPara = std::move(twoPara);
  blocks->impl_->progress = std::move(progress);
  return blocks;
}

std::shared_ptr<VOKBlocks> VOKBlocks::initWithBucket(std::string bucket, std::string key,
                                                     CompletionCallback onePara) {
  std::shared_ptr<VOKBlocks> blocks(new VOKBlocks());
  blocks->impl_->bucket = std::move(bucket);
  blocks->impl_->key = std::move(key);
  blocks->impl_->onePara = std::move(onePara);
  return blocks;
}

const CompletionCallback& VOKBlocks::onePara() const { return impl_->onePara; }

void VOKBlocks::setOnePara(CompletionCallback v) { impl_->onePara = std::move(v); }

const DataCallback& VOKBlocks::twoPara() const { return impl_->twoPara; }

void VOKBlocks::setTwoPara(DataCallback v) { impl_->twoPara = std::move(v); }

const ProgressCallback& VOKBlocks::progress() const { return impl_->progress; }

void VOKBlocks::setProgress(ProgressCallback v) { impl_->progress = std::move(v); }

const std::optional<std::string>& VOKBlocks::bucket() const { return impl_->bucket; }

void VOKBlocks::setBucket(std::optional<std::string> v) { impl_->bucket = std::move(v); }

const std::optional<std::string>& VOKBlocks::key() const { return impl_->key; }

void VOKBlocks::setKey(std::optional<std::string> v) { impl_->key = std::move(v); }
