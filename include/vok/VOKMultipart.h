// The resumable upload of one local file to one object key, as a multipart
// upload in parts of MULTIPART_UPLOAD_BLOCK_SIZE (256 KiB): an initiate
// request ("?uploads"), the parts one at a time in ascending number, then the
// complete request with the list of part numbers and ETags.
//
// After every part the service accepted, the upload id and the ETags of all
// parts so far are kept in the application's progress store under
// "uploadId" / "savedPart" + key + path hash + modification date. A later
// upload of the same, unchanged file from the same path to the same key
// reuses them and sends only the parts not yet done; a moved or modified
// file starts afresh. Once the complete request has been answered the kept
// progress is removed.
//
// Threads. uploadWithPath queues the whole upload on its client's
// queue and returns at once; everything else (the sends, which are blocking,
// and both callbacks) runs on that one worker thread. Progress fires after
// each accepted part (bytes done over the file's length, never above 1 and
// never going down); the outcome fires exactly once: (true, nullptr) once
// the object is complete, else (false, error). Only one block of the file is
// held in memory at a time (and the next one, read and digested while the
// part before it is on the wire).
//
// Failures are never silent: a missing or unreadable file, a store that
// cannot be read or written, an initiate reply without UploadId, a part
// reply without ETag, parts missing at completion, or a file that changed
// while it was sent each end the upload with (false, error) before any
// further request.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok/VOKObject.h"
#include "vok/VOKPart.h"
#include "vok/VOKTypes.h"
#include "vok/VOKXMLParserDelegate.h"

class VOKMultipart : public VOKObject, public VOKXMLParserDelegate {
 public:
  // Takes over the object's bucket, key, content type and metadata map (read
  // from one snapshot of the object when the initiate request is built).
  static std::shared_ptr<VOKMultipart> initWith(std::shared_ptr<VOKObject> object);
  ~VOKMultipart() override;

  // Where the progress of unfinished uploads is kept, for the whole process:
  // by default "$XDG_STATE_HOME/vok/PROGRAM/progress.sqlite3" (XDG_STATE_HOME
  // defaults to ~/.local/state). Set it before the first upload.
  static void setProgressStorePath(std::string path);

  // Queues the upload of the file at `path`; returns at once.
  void uploadWithPath(std::string path, ProgressCallback progress, CompletionCallback callback);
  // The worker: the three steps, one after the other, on the calling thread.
  void upload();

  // The steps; each returns false once it has reported a failure.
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

  // Events of the initiate reply's parser.
  void didStartElement(VOKXMLParser& parser, const std::string& elementName,
                       const std::string& namespaceURI, const std::string& qualifiedName,
                       const VOKStringMap& attributes) override;
  void foundCharacters(VOKXMLParser& parser, std::string_view text) override;
  void didEndElement(VOKXMLParser& parser, const std::string& elementName,
                     const std::string& namespaceURI, const std::string& qualifiedName) override;

  std::int32_t shouldProcess() const { return shouldProcess_; }
  // The text of the last UploadId element of the initiate reply, whole.
  const std::optional<std::string>& issuedUploadId() const { return issuedUploadId_; }
  const std::shared_ptr<VOKXMLParser>& xml() const { return xml_; }
  const std::string& uploadID() const { return uploadID_; }
  void setUploadID(std::string v) { uploadID_ = std::move(v); }
  const std::vector<VOKPart>& partList() const { return partList_; }
  const VOKBufferPtr& totalData() const { return totalData_; }
  void setTotalData(VOKBufferPtr v) { totalData_ = std::move(v); }
  const std::string& pathHash() const { return pathHash_; }
  const std::string& modificationDate() const { return modificationDate_; }
  const VOKStringMap& savedPart() const { return savedPart_; }
  std::uint64_t totalBlockNum() const { return totalBlockNum_; }

  // The key suffix of the kept progress: key, path hash, modification date.
  std::string progressSuffix() const;

 protected:
  explicit VOKMultipart(std::shared_ptr<VOKObject> object);

 private:
  void fail(VOKErrorPtr error);
  void succeed();
  // The kept upload id, or the one just issued when none is kept; keeps it.
  void adoptUploadId(const std::string& issued);
  std::string bucketName() const;
  // Whether the service holds an object of the file's length under the key.
  bool assembledObjectIsThere() const;
  // A block of the file, read and digested.
  struct Block {
    VOKBufferPtr bytes;
    std::string md5;
    VOKErrorPtr error;
  };
  std::future<Block> readAhead(std::uint64_t offset, std::uint64_t size);
  VOKURLRequest partRequest(std::int32_t number, const VOKBufferPtr& block,
                            const std::string& md5) const;

  std::shared_ptr<VOKObject> object_;
  // The open file and the progress store of a running upload.
  struct Resources;
  std::unique_ptr<Resources> resources_;
  VOKBufferPtr blocks_[2];
  int nextBlock_ = 0;
  // Whether the upload id came from the kept progress.
  bool resumedId_ = false;
  std::uint64_t totalBlockNum_ = 0;
  std::string opath_;
  ProgressCallback oprogressBlock_;
  CompletionCallback oerrorCallback_;
  std::int32_t shouldProcess_ = 0;
  std::string uploadID_;
  std::vector<VOKPart> partList_;
  VOKBufferPtr totalData_;
  std::shared_ptr<VOKXMLParser> xml_;
  std::string pathHash_;
  std::string modificationDate_;
  VOKStringMap savedPart_;
  std::optional<double> completionStallTimeout_;
  // Gathered over all character events of one UploadId element.
  std::string uploadIdText_;
  std::uint64_t fileLength_ = 0;
  std::optional<std::string> issuedUploadId_;
  VOKErrorPtr storeError_;
  bool reported_ = false;
};
