// One download into a file, as the body arrives: the file is made beside the
// target at the first byte (or at the end, for an empty body), started over
// when a blocking send is repeated, and put in place of the target only once
// the whole body is in. Until then, and after any failure, the target is as
// it was (see DownloadFile).
//
// Threads: one thread at a time; the queued download uses it on its worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/files/DownloadFile.h"
#include "platform/http/HTTPClient.h"
#include "platform/system/Env.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::files {

class FileDownload final : public vok::platform::BodySink {
 public:
  // `head`, when given, sees every reply head before its body; the file's
  // calls are `env`'s (nullptr: the standard one).
  FileDownload(std::string target, ReplyHeadCallback head,
               const std::shared_ptr<vok::platform::Env>& env);

  // Takes the body of a reply below 400; the file, if one was begun, is
  // emptied for it.
  bool takesBody(const VOKHTTPResponsePtr& head, VOKErrorPtr& error) override;
  VOKErrorPtr write(const std::uint8_t* bytes, std::size_t length) override;
  // After a reply whose body was taken in full: the file becomes the target.
  VOKErrorPtr finish();

 private:
  VOKErrorPtr ensureFile();

  const std::string target_;
  const ReplyHeadCallback head_;
  const std::shared_ptr<vok::platform::Env> env_;
  std::unique_ptr<vok::platform::DownloadFile> file_;
};

// One GET into `target`, as a one-step plan on a TransferRun: nullptr once
// the target holds the whole body, else the failure (the target as it was).
VOKErrorPtr runFileDownload(const VOKURLRequest& request, const std::string& target,
                            ReplyHeadCallback head, const std::shared_ptr<vok::platform::Env>& env);

}  // namespace vok::files
