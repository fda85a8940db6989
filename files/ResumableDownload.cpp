#include "files/ResumableDownload.h"

#include <filesystem>
#include <memory>

#include "core/RequestTarget.h"
#include "files/DownloadRecord.h"
#include "files/RangesPlan.h"
#include "files/TransferRun.h"
#include "platform/files/DownloadFile.h"
#include "platform/store/StandardStore.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"

namespace vok::files {

namespace {

// `error` with the word that its ranges wait for the next run.
VOKErrorPtr resumable(const VOKErrorPtr& error, const std::string& partial) {
  auto copy = std::make_shared<VOKError>(*error);
  VOKStringMap details = copy->details();
  details["Resume"] = "the ranges fetched are kept in " + partial +
                      ": the same download to the same file goes on from them";
  copy->setDetails(std::move(details));
  return copy;
}

}  // namespace

VOKErrorPtr runResumableDownload(const ResumableDownloadSettings& settings) {
  std::string absolute;
  try {
    absolute = std::filesystem::absolute(settings.target).lexically_normal().string();
  } catch (const std::exception& e) {
    return vok::core::makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                                      "cannot write " + settings.target + ": " + e.what());
  }
  // The store must work before anything is sent: ranges that cannot be kept
  // are a download that cannot resume.
  vok::platform::Env& env = settings.env ? *settings.env : *vok::platform::Env::standard();
  auto store = env.store();
  VOKErrorPtr error;
  if (!RecordStore(store).check(error)) return error;
  auto file = vok::platform::DownloadFile::openPartial(settings.target, error, env);
  if (!file) return error;
  // The file is named by what it is, not by how its path is spelled: two
  // spellings of one file share the record and the lock.
  const auto folder = file->folderIdentity(error);
  if (!folder) return error;
  DownloadRecord record(store, *folder, file->name());
  bool busy = false;
  const auto lock = record.lock(busy, error);
  if (!lock) {
    if (!busy) return error;
    return vok::core::makeClientError(
        VOK_CLIENT_ERROR_BUSY, "another download to this file is in progress: " + settings.target);
  }
  if (record.dropEarlierForm(settings.bucket, settings.key, absolute) && logging()) {
    VOKLog::LogD("the kept download to " + settings.target +
                 " is of an earlier form: dropped with its partial file");
  }
  const std::string partialPath = vok::platform::DownloadFile::partialPathOf(absolute);

  TransferRun run({.inFlight = std::max(settings.ranges, 1),
                   .progress = settings.progress,
                   .cancel = settings.cancel});
  const RangesMode mode{.record = &record, .ifMatch = true, .headOfEveryRange = true};
  using End = RangesPlan::End;
  // Afresh at most once in one call: a second fresh run would meet the same.
  bool afresh = false;
  for (;;) {
    RangesPlan plan(settings, mode, run, *file, partialPath);
    const End end = plan.execute();
    if ((end == End::afresh || end == End::mismatch) && !afresh) {
      if (logging()) {
        VOKLog::LogD(end == End::afresh
                         ? "the object is not the one whose ranges were kept in " + partialPath +
                               ": the download starts afresh"
                         : plan.error()->description() + ": the download starts afresh");
      }
      afresh = true;
      record.clear();
      run.restart();
      continue;
    }
    if (end == End::mismatch) {
      // Bytes that are not the object's are worth nothing to a later run.
      record.clear();
      file->discard();
      return plan.error();
    }
    if (end != End::done) {
      error = plan.error();
      if (end == End::afresh) {
        error = badReply("the object changed again while its download started afresh");
      }
    } else if (file->commit(error)) {
      record.clear();
      return nullptr;
    }
    if (plan.keeping()) return resumable(error, partialPath);
    // Nothing kept: nothing for a later run to go on from.
    if (plan.recordBegun()) record.clear();
    file->discard();
    return error;
  }
}

}  // namespace vok::files
