#include "files/FileDownload.h"

#include "core/RetriedSend.h"
#include "files/TransferRun.h"
#include "vok/VOKConstants.h"
#include "vok/VOKHTTPResponse.h"

namespace vok::files {

namespace {

std::shared_ptr<vok::platform::Env> orStandard(const std::shared_ptr<vok::platform::Env>& env) {
  if (!env) return vok::platform::Env::standard();
  return env;
}

}  // namespace

FileDownload::FileDownload(std::string target, ReplyHeadCallback head,
                           const std::shared_ptr<vok::platform::Env>& env)
    : target_(std::move(target)), head_(std::move(head)), env_(orStandard(env)) {}

bool FileDownload::takesBody(const VOKHTTPResponsePtr& head, VOKErrorPtr& error) {
  if (head_) head_(head);
  if (head->statusCode() >= HTTP_BAD_REQUEST) return false;
  // Without this, a repeated send would append its body to the bytes of the one before.
  if (file_) file_->restart(error);
  return true;
}

VOKErrorPtr FileDownload::ensureFile() {
  VOKErrorPtr error;
  if (!file_) file_ = vok::platform::DownloadFile::create(target_, error, *env_);
  return error;
}

VOKErrorPtr FileDownload::write(const std::uint8_t* bytes, std::size_t length) {
  if (VOKErrorPtr error = ensureFile()) return error;
  VOKErrorPtr error;
  file_->append(bytes, length, error);
  return error;
}

VOKErrorPtr FileDownload::finish() {
  if (VOKErrorPtr error = ensureFile()) return error;
  VOKErrorPtr error;
  file_->commit(error);
  file_.reset();
  return error;
}

namespace {

// The whole body in one step.
class FilePlan final : public TransferPlan {
 public:
  FilePlan(TransferRun& run, const VOKURLRequest& request, FileDownload& download)
      : run_(run), request_(request), download_(download) {}

  TransferStep next() override {
    if (started_) return {};
    started_ = true;
    return {.kind = TransferStep::Kind::send};
  }
  bool perform(const TransferStep&) override {
    VOKErrorPtr error = request_.refusal();
    VOKHTTPResponsePtr response;
    if (!error) vok::core::sendWithRetries(request_, response, error, {}, &download_);
    if (!error) error = download_.finish();
    if (error) run_.fail(std::move(error));
    return !run_.failed();
  }

 private:
  TransferRun& run_;
  const VOKURLRequest& request_;
  FileDownload& download_;
  bool started_ = false;
};

}  // namespace

VOKErrorPtr runFileDownload(const VOKURLRequest& request, const std::string& target,
                            ReplyHeadCallback head,
                            const std::shared_ptr<vok::platform::Env>& env) {
  FileDownload download(target, std::move(head), env);
  TransferRun run({});
  FilePlan plan(run, request, download);
  run.execute(plan);
  return run.firstError();
}

}  // namespace vok::files
