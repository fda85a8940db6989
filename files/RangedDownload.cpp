#include "files/RangedDownload.h"

#include <algorithm>

#include "files/RangesPlan.h"
#include "files/ResumableDownload.h"
#include "files/TransferRun.h"
#include "platform/files/DownloadFile.h"

namespace vok::files {

VOKErrorPtr runRangedDownload(const RangedDownloadSettings& settings) {
  VOKErrorPtr error;
  auto file = vok::platform::DownloadFile::create(
      settings.target, error, settings.env ? *settings.env : *vok::platform::Env::standard());
  if (!file) return error;
  // The resumable download's plan, keeping nothing and checking no digest.
  const ResumableDownloadSettings plain{.target = settings.target,
                                        .ranges = settings.ranges,
                                        .verify = false,
                                        .request = settings.request,
                                        .head = settings.head};
  TransferRun run({.inFlight = std::max(settings.ranges, 1),
                   .progress = settings.progress,
                   .cancel = settings.cancel});
  RangesPlan plan(plain, {.refusedFirstRepeats = true}, run, *file, settings.target);
  if (plan.execute() != RangesPlan::End::done) return plan.error();
  file->commit(error);
  return error;
}

}  // namespace vok::files
