#include "files/FileDownload.h"

#include "vok/VOKConstants.h"
#include "vok/VOKHTTPResponse.h"

namespace vok::files {

FileDownload::FileDownload(std::string target, ReplyHeadCallback head,
                           const std::shared_ptr<vok::platform::Env>& env)
    : target_(std::move(target)),
      head_(std::move(head)),
      env_(env ? env : vok::platform::Env::standard()) {}

bool FileDownload::takesBody(const VOKHTTPResponsePtr& head, VOKErrorPtr& error) {
  if (head_) head_(head);
  if (head->statusCode() >= HTTP_BAD_REQUEST) return false;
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

}  // namespace vok::files
