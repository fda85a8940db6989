// The private state of a VOKMultipart, kept out of the public header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/InitiateReply.h"
#include "files/PartLoop.h"
#include "files/TransferCancel.h"
#include "files/UploadRun.h"
#include "vok/VOKMultipart.h"
#include "vok/VOKThreadSafety.h"

struct VOKMultipart::Impl {
  Impl(vok::Locked<Fields>& base, std::shared_ptr<VOKObject> source)
      : object(std::move(source)), fields(base) {}

  // The handle the upload was made from: its content type and metadata at
  // the start of each run.
  const std::shared_ptr<VOKObject> object;

  // Of the run in progress; touched only by the thread that runs it.
  std::unique_ptr<vok::files::UploadRun> run;
  std::unique_ptr<vok::files::PartLoop> loop;
  std::unique_ptr<vok::files::InitiateReply> reply;
  bool reported = false;

  // The fields of the upload, behind the handle's lock.
  struct Own {
    bool running = false;
    std::uint64_t totalBlockNum = 0;
    std::string opath;
    ProgressCallback oprogressBlock;
    CompletionCallback oerrorCallback;
    std::int32_t shouldProcess = 0;
    std::string uploadID;
    std::vector<VOKPart> partList;
    std::shared_ptr<VOKXMLParser> xml;
    VOKBufferPtr totalData;
    std::string pathHash;
    std::string modificationDate;
    VOKStringMap savedPart;
    std::optional<double> completionStallTimeout;
    std::optional<std::uint64_t> partSize;
    std::optional<int> partsInFlight;
    // Of the run queued or running.
    std::shared_ptr<vok::files::TransferCancel> cancel;
  };

  // Runs `change` with the base fields and the handle's own under the
  // handle's lock, as locked().with() does for the base fields alone.
  template <class Change>
  decltype(auto) update(Change&& change) {
    return fields.with(own, std::forward<Change>(change));
  }

  // What a new run was asked for that depends on its target.
  struct Asked {
    std::optional<std::uint64_t> partSize;
    int partsInFlight = 1;
  };
  // Begins a new run: the source's content type, metadata, bucket and key
  // become this handle's (all of its fields given in `snapshot`), the kept
  // results of the last run go, and `run` takes the settings.
  Asked beginRun(const Fields& source, Fields& snapshot);
  // Sends the initiate request and reads its reply with `delegate` (the
  // handle): the upload id issued; nullopt with `error` set on failure.
  std::optional<std::string> initiate(VOKXMLParserDelegate& delegate, bool& parsed,
                                      VOKErrorPtr& error);

  vok::Locked<Fields>& fields;
  vok::LockedBy<Own> own;
};
