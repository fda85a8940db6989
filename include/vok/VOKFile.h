// The handle of an object that lives in a local file: downloads are written
// to a file, uploads read one, and the resumable upload hands the file to
// VOKMultipart. A full VOKData as well (ranges, copy, delete, metadata,
// resource URLs).
//
// Threads and callbacks are those of VOKData, with one exception: when the
// queued upload cannot read its file, it calls done(false, the read error)
// and then progress(0.0) on the calling thread, before it returns, and
// queues nothing. The queued download writes its file on the worker thread,
// before its callback. Absent callbacks are simply not called.
//
// Files are written atomically (a temporary file in the target's folder,
// flushed, renamed over the target): a failed download leaves an existing
// target unchanged and no temporary file. Files are read into memory, never
// mapped, so another process truncating the file cannot crash the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vok/VOKData.h"
#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"

class VOKFile : public VOKData {
 public:
  static std::shared_ptr<VOKFile> initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                 std::string key);

  // setPath:withContentType: the file the uploads read, and its type.
  void setPath(std::string path, std::string contentType);
  std::string path() const;
  void setPath(std::string path);

  // The object (or the selected range) into the file at `target`.
  void downloadTo(const std::string& target, VOKErrorPtr& error);
  // Queued form: done(true, nullptr) once the file is written, else
  // (false, the download's or the write's error).
  void downloadTo(const std::string& target, CompletionCallback done, ProgressCallback progress);
  // Reads the whole file at path() and uploads it; a read error is reported
  // and nothing is sent.
  void upload(VOKErrorPtr& error) override;
  void uploadWithUploadCallback(CompletionCallback done, ProgressCallback progress) override;
  // The resumable multipart upload of the file at path() (see VOKMultipart).
  void resumableUploadWithCallback(CompletionCallback done, ProgressCallback progress);

  // Passed to the resumable upload's complete request (see VOKMultipart).
  std::optional<double> completionStallTimeout() const;
  void setCompletionStallTimeout(std::optional<double> seconds);
  // The resumable upload's part size (see VOKMultipart::setPartSize).
  std::optional<std::uint64_t> partSize() const;
  void setPartSize(std::optional<std::uint64_t> bytes);
  // Its parts in flight (see VOKMultipart::setPartsInFlight).
  std::optional<int> partsInFlight() const;
  void setPartsInFlight(std::optional<int> parts);

 protected:
  using VOKData::VOKData;

 private:
  // The fields of a file handle beyond a data handle's, behind its lock.
  struct FileOwn {
    std::string path;
    std::optional<double> completionStallTimeout;
    std::optional<std::uint64_t> partSize;
    std::optional<int> partsInFlight;
  };

  template <class Change>
  decltype(auto) updateFile(Change&& change) const VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    return change(lockedFields(), file_);
  }

  mutable FileOwn file_ VOK_GUARDED_BY(mutex_);
};
