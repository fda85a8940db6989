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
// Downloads are written to the file as the body arrives, so memory stays at
// one piece of the body whatever the object's size, and atomically: into a
// new file in the target's folder (unnamed where the file system allows, so
// a killed process leaves nothing behind), flushed, renamed over the target
// once the whole body is in. A failed or cancelled download leaves an
// existing target unchanged and no temporary file (the resumable download
// keeps its partial file for the next call: see resumableDownloadTo). Files are read, never
// mapped, so another process truncating the file cannot crash the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vok/VOKData.h"
#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

class VOKFile : public VOKData {
 public:
  static std::shared_ptr<VOKFile> initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                 std::string key);

  // setPath:withContentType: the file the uploads read, and its type.
  void setPath(std::string path, std::string contentType);
  std::string path() const;
  void setPath(std::string path);

  // The object (or the selected range) into the file at `target`. `head`,
  // when given, sees the reply head of each send (up to three) before its
  // body, on the calling thread. A file that cannot be written fails the
  // download at once, without sending again.
  void downloadTo(const std::string& target, VOKErrorPtr& error, ReplyHeadCallback head = nullptr);
  // Queued form: done(true, nullptr) once the file is in place, else
  // (false, the download's or the write's error). `head`, when given, sees
  // the reply head before any progress, on the worker.
  void downloadTo(const std::string& target, CompletionCallback done, ProgressCallback progress,
                  ReplyHeadCallback head = nullptr);
  // Queued download that keeps nothing: each piece of the body (of a reply
  // below 400) goes to `body` as it arrives, on the worker, in order; an
  // error `body` returns stops the download and reaches done. Then
  // done(true, nullptr), or (false, error) for an error reply, a transport
  // failure or body's error. head and progress as for downloadTo. cancel()
  // stops it like any queued download.
  void downloadWithBodyCallback(BodyChunkCallback body, CompletionCallback done,
                                ProgressCallback progress, ReplyHeadCallback head = nullptr);
  // Uploads the file at path() in one request, read as it is sent after a
  // first pass for its Content-Md5 (the file is never held whole, and the
  // upload buffer is left as it was); a read error is reported and nothing
  // is sent. A file that changes between the two passes fails (the service
  // refuses the digest, or the body ends short).
  void upload(VOKErrorPtr& error) override;
  void uploadWithUploadCallback(CompletionCallback done, ProgressCallback progress) override;
  // The resumable multipart upload of the file at path() (see VOKMultipart).
  // cancel() stops it once it runs (see VOKMultipart::cancel). When it fails
  // with accepted parts on record for a later run, the error's details say
  // so under "Resume".
  void resumableUploadWithCallback(CompletionCallback done, ProgressCallback progress);

  // A download of the whole object into the file at `target` that a later
  // call continues after a failure, a cancel or a crash. The object comes in
  // ranges of 8 MiB, rangesInFlight() of them at once (each its own GET;
  // with one at a time, each gap between kept ranges is one GET, its ranges
  // recorded as their last bytes arrive), into the partial file
  // ".NAME.vokpart" beside the target (sized to the object's length, 0600);
  // each range is recorded in the progress store of the resumable upload
  // (see VOKMultipart::setProgressStorePath), with the object's bucket, key,
  // ETag and length and a checksum of the range's bytes, once its bytes are
  // flushed to the partial file. A later call for the same object to the
  // same file (named by the file itself, so any spelling of its path)
  // checks the kept ranges' bytes against their checksums, fetching again
  // any that differ, and fetches the ranges without a record, each with
  // "If-Match: ETAG"; when the service refuses that or answers for another
  // ETag or size (the object changed), the record is of another object, or
  // the partial file is gone or has another size, the record and the
  // partial file are dropped and the download starts afresh, once, in the
  // same call. Every reply must bring the range asked for. At the end the
  // file's MD5 must equal the object's (see setVerifyDownload): a mismatch
  // starts afresh once, then fails with VOK_CLIENT_ERROR_BAD_REPLY. Then the
  // partial file is flushed and renamed over the target (an existing
  // target's permission bits are kept, the folder is flushed) and the
  // record removed. A partial file that is not a regular file of this user
  // with no other name and not writable by others is left alone: the call
  // fails naming it.
  //
  // After a failure or a cancel the target is as it was, and the partial
  // file and the record stay when ranges were kept: the error's details then
  // say so under "Resume". Nothing is kept for an empty object, for one
  // that fits one range, for a reply that brings the whole object to a
  // ranged GET, or for an object without ETag (its ranges could not be
  // checked on a later call): those come in one run, like downloadTo. A
  // selected byte range is downloaded as downloadTo does it.
  //
  // Fails before anything is sent when the progress store cannot be used,
  // when rangesInFlight() is outside 1 to kMaxRangesInFlight, and with
  // VOK_CLIENT_ERROR_BUSY ("another download to this file is in progress")
  // while another resumable download to the same target runs, in this
  // process or another.
  //
  // Queued form: on the worker and up to rangesInFlight() - 1 helper
  // threads. progress is the share of the object in the partial file, never
  // going down, one call at a time from any of those threads, ending at 1.0
  // on success; `resumed` is called once, before the progress that counts
  // them, when the call goes on from kept ranges (the kept bytes and the
  // object's length); `head` sees each range's reply head before its body.
  // Then done(true, nullptr), or (false, error). cancel() stops every range
  // at its next piece, and from its return on no callback of the download
  // starts, done included (a call running then is waited for, unless
  // cancel() comes from inside a callback); the kept ranges stay for a later
  // call.
  using ResumeCallback = std::function<void(std::uint64_t kept, std::uint64_t length)>;
  void resumableDownloadTo(const std::string& target, CompletionCallback done,
                           ProgressCallback progress, ResumeCallback resumed = nullptr,
                           ReplyHeadCallback head = nullptr);
  // Blocking form, on the calling thread (and helper threads for the ranges).
  void resumableDownloadTo(const std::string& target, VOKErrorPtr& error);

  // VOKData::cancel, and the running resumable upload of this handle.
  void cancel() override;

  // Passed to the resumable upload's complete request (see VOKMultipart).
  std::optional<double> completionStallTimeout() const;
  void setCompletionStallTimeout(std::optional<double> seconds);
  // The resumable upload's part size (see VOKMultipart::setPartSize).
  std::optional<std::uint64_t> partSize() const;
  void setPartSize(std::optional<std::uint64_t> bytes);
  // Its parts in flight (see VOKMultipart::setPartsInFlight).
  std::optional<int> partsInFlight() const;
  void setPartsInFlight(std::optional<int> parts);
  // Ranges of one object that downloadTo fetches at once, each on its own
  // connection and written at its offset into the same file: from 1 to
  // kMaxRangesInFlight; nullopt for 1 (one GET). With more than one, and no
  // range selected, the first range (8 MiB) gives the object's size and
  // ETag and the rest follow in 8 MiB ranges; a range with another ETag or
  // size, or fewer or more bytes than asked, fails the download and leaves
  // the target untouched. Progress is the share of bytes written, reported
  // from the download's threads. A setting outside 1 to kMaxRangesInFlight
  // fails the download with VOK_CLIENT_ERROR_INVALID_ARGUMENT before
  // anything is sent. The queued form runs its ranges on the worker and
  // helper threads; cancel() stops them all at their next piece.
  std::optional<int> rangesInFlight() const;
  void setRangesInFlight(std::optional<int> ranges);
  static constexpr int kMaxRangesInFlight = 16;
  // Whether resumableDownloadTo checks the whole file against the object's
  // MD5 at the end (default true): its ETag, when that is the MD5 of its
  // bytes (32 hex digits, no "-", not encrypted with SSE-KMS or SSE-C), and
  // the `vok` program's MD5 metadata ("x-vok-meta-md5", "x-amz-meta-md5"
  // under the S3-style profile) when the object has it. The kept ranges'
  // checksums are checked whatever this says.
  bool verifyDownload() const;
  void setVerifyDownload(bool verify);
  // The size of the ranges downloads fetch in.
  static constexpr std::uint64_t kDownloadRangeSize = std::uint64_t{8} << 20;

  ~VOKFile() override;

 protected:
  VOKFile(std::shared_ptr<VOKBucket> bucket, std::string key);

 private:
  // The PUT of a file upload, its body read from `body` as it is sent.
  VOKURLRequest fileUploadRequest(const Fields& fields, const VOKBodySourcePtr& body,
                                  const std::string& md5, const std::string& payloadHash) const;
  // The GET of get(): of the selected range, when there is one.
  VOKURLRequest downloadRequest(const State& state) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
