#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/EmulatorOptions.h"
#include "emulator/Fault.h"
#include "emulator/JournalEntry.h"

namespace vok::emulator {

// A local HTTP server that answers like the storage service: objects,
// copies, multipart uploads, signatures and bucket access levels, plus a
// request journal and fault injection for tests. All members are safe to call
// from any thread while it runs.
class Emulator {
 public:
  // Throws std::runtime_error when the data folder is held by another
  // emulator ("data folder DIR in use by process N") or cannot be used.
  explicit Emulator(EmulatorOptions options = {});
  ~Emulator();  // stops
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Returns once listening; throws std::runtime_error on failure ("cannot
  // listen on HOST:PORT: address in use" when another socket has the port).
  void start();
  void stop();  // closes every connection and waits for them
  int port() const;
  std::string hostId() const;  // endpointHost ":" port, e.g. "localhost:41234"
  const EmulatorOptions& options() const;

  std::vector<JournalEntry> journal() const;  // completed requests, in arrival order
  void clearJournal();  // maxInFlight then counts only requests still running and later ones
  // Most requests in flight at once, from the journal's arrival and end
  // times (a request counts until the last write of its reply) and the
  // requests still running; exact once the requests counted are recorded.
  int maxInFlight() const;
  // Blocks until at least n requests are in flight (arrived, not yet
  // recorded) or the timeout passes.
  bool waitForInFlight(int n, std::chrono::milliseconds timeout) const;
  // Blocks until no request is in flight or the timeout passes. A request
  // is recorded a moment after the last write of its reply, so a client
  // that has its replies waits here before it reads the journal: then every
  // request that reached the emulator is in it.
  bool waitForNoneInFlight(std::chrono::milliseconds timeout) const;
  // Blocks until the journal holds at least n entries or the timeout passes.
  bool waitForJournal(std::size_t n, std::chrono::milliseconds timeout) const;

  // Connections open now, and a wait until at most n are (after clients
  // have gone, or idle ones were closed).
  int openConnections() const;
  bool waitForOpenConnections(int n, std::chrono::milliseconds timeout) const;

  void addFault(Fault fault);
  void clearFaults();
  // Replies held by Hold and HoldAfterBytes faults: how many wait now, a wait until
  // at least n do, and their release (replies held later wait again).
  int heldReplies() const;
  bool waitForHeldReplies(int n, std::chrono::milliseconds timeout) const;
  void releaseHeldReplies();
  void setBucketAccess(const std::string& bucket, BucketAccess access);

  struct StoredObject {
    std::string data;
    std::string contentType;
    std::map<std::string, std::string> meta;  // full header names, e.g. "x-vok-meta-a"
    std::string etag;                         // quoted, as sent in replies
  };
  std::optional<StoredObject> object(const std::string& bucket, const std::string& key) const;
  void putObject(const std::string& bucket, const std::string& key, std::string data,
                 std::string contentType = {}, std::map<std::string, std::string> meta = {});
  // Shifts the clock used for Date skew, expiry and Last-Modified.
  void setClockOffset(std::chrono::seconds offset);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vok::emulator
