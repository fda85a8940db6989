#include "emulator/Emulator.h"

#include <memory>
#include <stdexcept>
#include <thread>

#include "emulator/DataDirLock.h"
#include "emulator/FaultTable.h"
#include "emulator/HTTPServer.h"
#include "emulator/Journal.h"
#include "emulator/Md5.h"
#include "emulator/ObjectStore.h"
#include "emulator/Service.h"
#include "vok/VOKThreadSafety.h"

namespace vok::emulator {

class Emulator::Impl {
 public:
  explicit Impl(EmulatorOptions o)
      : options(std::move(o)),
        // Before anything reads or tidies the folder.
        dirLock(options.dataDir ? std::make_unique<DataDirLock>(*options.dataDir) : nullptr),
        store(
            options.dataDir ? std::optional<std::filesystem::path>(*options.dataDir) : std::nullopt,
            options.maxMemoryBytes),
        service(options, store, faults) {}

  EmulatorOptions options;
  std::unique_ptr<DataDirLock> dirLock;
  ObjectStore store;
  FaultTable faults;
  Journal journal;
  Service service;
  mutable vok::Mutex lifecycle;
  std::unique_ptr<HTTPServer> server VOK_GUARDED_BY(lifecycle);
  std::thread listener VOK_GUARDED_BY(lifecycle);
  // Set by start() before anyone can ask for it.
  int port = 0;
};

Emulator::Emulator(EmulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The listener thread must be joined first, since destroying a joinable std::thread ends the
// process.
Emulator::~Emulator() { stop(); }

void Emulator::start() {
  vok::MutexLock lock(impl_->lifecycle);
  if (impl_->server) return;
  auto server = std::make_unique<HTTPServer>(impl_->journal, impl_->options);
  impl_->service.install(*server);
  const int port = server->bindListener();
  HTTPServer* raw = server.get();
  // Listening already: connections wait in the backlog until the loop runs,
  // and shutdownAll() stops it at any point.
  impl_->listener = std::thread([raw] { raw->serve(); });
  impl_->server = std::move(server);
  impl_->port = port;
}

void Emulator::stop() {
  vok::MutexLock lock(impl_->lifecycle);
  if (!impl_->server) return;
  impl_->server->shutdownAll();
  impl_->listener.join();
  impl_->server.reset();
}

int Emulator::port() const { return impl_->port; }

std::string Emulator::hostId() const {
  return impl_->options.endpointHost + ":" + std::to_string(impl_->port);
}

const EmulatorOptions& Emulator::options() const { return impl_->options; }

std::vector<JournalEntry> Emulator::journal() const { return impl_->journal.entries(); }

void Emulator::clearJournal() { impl_->journal.clear(); }

int Emulator::maxInFlight() const { return impl_->journal.maxInFlight(); }

bool Emulator::waitForInFlight(int n, std::chrono::milliseconds timeout) const {
  return impl_->journal.waitForInFlight(n, timeout);
}

bool Emulator::waitForNoneInFlight(std::chrono::milliseconds timeout) const {
  return impl_->journal.waitForNoneInFlight(timeout);
}

bool Emulator::waitForJournal(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->journal.waitFor(n, timeout);
}

int Emulator::openConnections() const {
  vok::MutexLock lock(impl_->lifecycle);
  return impl_->server ? impl_->server->connections().size() : 0;
}

bool Emulator::waitForOpenConnections(int n, std::chrono::milliseconds timeout) const {
  vok::MutexLock lock(impl_->lifecycle);
  return !impl_->server || impl_->server->connections().waitForAtMost(n, timeout);
}

void Emulator::addFault(Fault fault) { impl_->faults.add(std::move(fault)); }

void Emulator::clearFaults() { impl_->faults.clear(); }

int Emulator::heldReplies() const { return impl_->service.heldReplies().held(); }

bool Emulator::waitForHeldReplies(int n, std::chrono::milliseconds timeout) const {
  return impl_->service.heldReplies().waitForHeld(n, timeout);
}

void Emulator::releaseHeldReplies() { impl_->service.heldReplies().releaseAll(); }

void Emulator::setBucketAccess(const std::string& bucket, BucketAccess access) {
  impl_->service.setBucketAccess(bucket, access);
}

std::optional<Emulator::StoredObject> Emulator::object(const std::string& bucket,
                                                       const std::string& key) const {
  const auto record = impl_->store.find(bucket, key);
  if (!record) return std::nullopt;
  StoredObject out;
  out.contentType = record->info.contentType;
  out.meta = record->info.meta;
  out.etag = record->info.etag;
  const auto size = record->body->size();
  out.data.reserve(static_cast<std::size_t>(size));
  // Reads up to 1 MiB at a time and advances by what actually came, so short pieces are fine. An
  // empty piece would never move off forward, hence the break.
  for (std::uint64_t off = 0; off < size;) {
    const auto piece = record->body->read(off, 1u << 20);
    if (piece.empty()) break;
    out.data.append(piece);
    off += piece.size();
  }
  return out;
}

// Stores directly, without a request, so neither the journal nor the faults see it. A failed
// append throws before commit(), the step that files the body under its key. Last-Modified comes
// from the service's clock and so follows setClockOffset().
void Emulator::putObject(const std::string& bucket, const std::string& key, std::string data,
                         std::string contentType, std::map<std::string, std::string> meta) {
  auto sink = impl_->store.newBody(data.size());
  if (!sink->append(data.data(), data.size())) throw std::runtime_error("cannot store object");
  ObjectInfo info;
  info.contentType = std::move(contentType);
  info.meta = std::move(meta);
  info.etag = "\"" + toHex(Md5::of(data)) + "\"";
  info.lastModified = impl_->service.now();
  impl_->store.commit(bucket, key, std::move(sink), std::move(info));
}

void Emulator::setClockOffset(std::chrono::seconds offset) {
  impl_->service.setClockOffset(offset);
}

}  // namespace vok::emulator
