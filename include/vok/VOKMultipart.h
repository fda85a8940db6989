// The resumable upload of one local file to one object key, as a multipart
// upload: an initiate request ("?uploads"), the parts, then the complete
// request with the list of part numbers and ETags. Parts are of the size
// setPartSize() gives, by default defaultPartSize() of the client's service
// profile (MULTIPART_UPLOAD_BLOCK_SIZE, 256 KiB, under this service's, 8 MiB
// under the S3-style one); a file that would need more than 10,000 parts of
// that size goes in the smallest multiple of 256 KiB that holds it in
// 10,000 (partSizeFor()). The parts go out one at a time in ascending
// number, or, with setPartsInFlight(), up to 16 at once.
//
// After every part the service accepted, the upload id, the part size and
// the ETags of all parts so far are kept in the application's progress
// store under "uploadId" / "partSize" / "savedPart" + key + path hash +
// modification date. A later upload of the same, unchanged file from the
// same path to the same key reuses them and sends only the parts not yet
// done; a moved or modified file starts afresh. Once the complete request
// has been answered the kept progress is removed.
//
// Threads. uploadWithPath queues the whole upload on its client's queue and
// returns at once; everything else (the sends, and both callbacks) runs on
// that one worker thread, except that with parts in flight each part is
// sent by a helper thread of the upload (blocking sends) while the worker
// reads the blocks and takes every reply. One object runs one upload at
// a time: uploadWithPath while its upload is queued or running reports
// (false, VOK_CLIENT_ERROR_BUSY) at once on the calling thread and queues
// nothing; after the outcome it may be called again, and runs anew. Two
// uploads of the same file to the same key (other objects, other
// processes) never run at once either: the later one ends at once with
// VOK_CLIENT_ERROR_BUSY, "another upload of this file is in progress". The
// lock behind it is the kernel's and dies with its holder. The accessors
// may be called from any thread and show the upload as of its last step.
// Progress fires after each accepted part (bytes done over the file's
// length, never above 1 and never going down); the outcome fires exactly
// once: (true, nullptr) once the object is complete, else (false, error).
// Only the parts on the wire and the next one (read and digested meanwhile
// by helper threads that live as long as the upload) are held in memory.
//
// A resumed upload gives up (aborts) the upload its initiate request was
// just issued once the kept one has taken a part, so no unfinished upload is
// left behind at the service. A kept upload the service no longer knows, or
// whose requests are refused before sending, is dropped with its records
// and the file goes on afresh under the id just issued. A run with another
// part size than the kept records were made with starts afresh too.
//
// Failures are never silent: a missing or unreadable file, a store that
// cannot be read or written, an initiate reply without UploadId, a part
// reply without ETag, parts missing at completion, or a file that changed
// while it was sent each end the upload with (false, error) before any
// further request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok/VOKClient.h"
#include "vok/VOKObject.h"
#include "vok/VOKPart.h"
#include "vok/VOKTypes.h"
#include "vok/VOKXMLParserDelegate.h"

class VOKMultipart : public VOKObject, public VOKXMLParserDelegate {
 public:
  // Takes over the object's bucket, key, content type and metadata map (read
  // from one snapshot of the object when the upload starts; every request of
  // the upload takes them from there).
  static std::shared_ptr<VOKMultipart> initWith(std::shared_ptr<VOKObject> object);
  ~VOKMultipart() override;

  // Where the progress of unfinished uploads is kept, for the whole process:
  // by default "$XDG_STATE_HOME/vok/PROGRAM/progress.sqlite3" (XDG_STATE_HOME
  // defaults to ~/.local/state). Set it before the first upload. A store
  // there that cannot be read (garbage, cut short) is moved aside as
  // "PATH.unreadable-TIME", one "VOK_WARNING: ..." line says so, and the
  // upload goes on from the start with a fresh store; a store that is
  // locked or read-only fails the upload with its error.
  static void setProgressStorePath(std::string path);

  // Queues the upload of the file at `path`; returns at once.
  void uploadWithPath(std::string path, ProgressCallback progress, CompletionCallback callback);
  // The worker: the three steps, one after the other, on the calling thread.
  void upload();

  // The steps of the running upload, in this order; each returns false once
  // it has reported a failure. prepareUploadFromPath starts a fresh run.
  bool prepareUploadFromPath();
  bool startUploadWithProgress();
  void completeUploadWithContentType();

  // The complete request's body: "<CompleteMultipartUpload>\n", one
  // "<Part>\n<PartNumber>N</PartNumber>\n<ETag>E</ETag>\n</Part>\n" per part
  // (the ETag XML-escaped), then "</CompleteMultipartUpload>".
  static VOKBufferPtr makeXML(const std::vector<VOKPart>& partList);
  // The file's modification time and status change time as text, to the
  // nanosecond; nullopt when the file cannot be examined. Any change of the
  // file (also one that sets its modification time back) changes it.
  static std::optional<std::string> modificationDateOfPath(const std::string& path);
  // The file's size; 0 when it cannot be examined.
  static std::uint64_t getFileLength(const std::string& path);
  // FNV-1a 64 of the path's bytes, in decimal: the same in every run.
  static std::string hashOfPath(const std::string& path);

  // Seconds the complete request may go without a byte moving while the
  // service assembles the object; nullopt: the client's stall limit.
  std::optional<double> completionStallTimeout() const;
  void setCompletionStallTimeout(std::optional<double> seconds);

  // Bytes per part, from 1 byte to kMaxPartSize (5 GiB); nullopt for
  // defaultPartSize() of the client's service profile. Checked when the
  // upload starts: a size out of range ends it with
  // VOK_CLIENT_ERROR_INVALID_ARGUMENT before anything is sent; so does,
  // under the S3-style profile, a part size under kMinS3PartSize (5 MiB, the
  // smallest part such stores take but for the last). A file that would
  // need more than kMaxParts (10,000) parts of this size goes in parts of
  // partSizeFor() instead (one debug log line says so), and a file too
  // large for 10,000 parts of 5 GiB ends the upload the same way. The
  // records keep the part size the file went in; kept progress made with
  // another part size is not resumed.
  std::optional<std::uint64_t> partSize() const;
  void setPartSize(std::optional<std::uint64_t> bytes);
  static constexpr std::uint64_t kMaxPartSize = 5ull << 30;
  static constexpr std::uint64_t kMinS3PartSize = 5ull << 20;
  // The most parts of one upload, under either profile.
  static constexpr std::uint64_t kMaxParts = 10000;
  // The part size a file of `length` bytes goes in with `partSize` set:
  // `partSize` while kMaxParts parts of it hold the file, else the smallest
  // multiple of MULTIPART_UPLOAD_BLOCK_SIZE (256 KiB) of which kMaxParts do
  // (512 KiB for 4 GiB).
  static std::uint64_t partSizeFor(std::uint64_t length, std::uint64_t partSize);
  // MULTIPART_UPLOAD_BLOCK_SIZE (256 KiB) under this service's profile,
  // 8 MiB under the S3-style one.
  static std::uint64_t defaultPartSize(VOKServiceProfile profile = VOKServiceProfile::Vok);

  // Parts on the wire at once, from 1 to kMaxPartsInFlight; nullopt for 1.
  // With 1, parts go out one at a time in ascending number by blocking
  // sends. With more, each part in flight has its own connection, sent by
  // a helper thread of the upload (blocking sends), blocks are read and digested
  // by a small pool just ahead of them (memory about (in flight + 1) parts),
  // parts are accepted and recorded in any order, progress is the share of
  // accepted bytes (never going down), the complete request lists the parts
  // in number order, a resumed run sends exactly the parts without a record
  // (gaps included), and one part's failure stops the others and is
  // reported once. Out of range, the upload ends with
  // VOK_CLIENT_ERROR_INVALID_ARGUMENT before anything is sent.
  std::optional<int> partsInFlight() const;
  void setPartsInFlight(std::optional<int> parts);
  static constexpr int kMaxPartsInFlight = 16;

  // Stops the running upload: no part starts after it, parts in flight are
  // stopped, and no callback of the upload starts once it has returned.
  // From a thread outside the library's callbacks it also waits for one
  // running on the worker; from inside a callback (of this upload or any
  // other transfer) it returns at once. The kept records stay, so a later
  // upload resumes. Any thread; nothing happens when none runs.
  void cancel();

  // Events of the initiate reply's parser.
  void didStartElement(VOKXMLParser& parser, const std::string& elementName,
                       const std::string& namespaceURI, const std::string& qualifiedName,
                       const VOKStringMap& attributes) override;
  void foundCharacters(VOKXMLParser& parser, std::string_view text) override;
  void didEndElement(VOKXMLParser& parser, const std::string& elementName,
                     const std::string& namespaceURI, const std::string& qualifiedName) override;

  std::int32_t shouldProcess() const;
  std::shared_ptr<VOKXMLParser> xml() const;
  std::string uploadID() const;
  void setUploadID(std::string v);
  std::vector<VOKPart> partList() const;
  VOKBufferPtr totalData() const;
  void setTotalData(VOKBufferPtr v);
  std::string pathHash() const;
  std::string modificationDate() const;
  VOKStringMap savedPart() const;

 protected:
  explicit VOKMultipart(std::shared_ptr<VOKObject> object);

 private:
  // Reports the run's outcome once.
  void finish(VOKErrorPtr error);
  // Copies what the run's part loop has done into the fields.
  void publish();
  // The step after a loop's end that left the upload id unusable.
  bool goOnAfresh(VOKErrorPtr& error);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
