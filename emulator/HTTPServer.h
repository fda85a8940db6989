#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "emulator/ConnectionThreads.h"
#include "emulator/EmulatorOptions.h"
#include "emulator/Journal.h"
#include "emulator/SocketRegistry.h"
#include "emulator/TlsContext.h"
#include "vok/VOKThreadSafety.h"

namespace vok::emulator {

class ConnectionStream;

// cpp-httplib's request handling with our own accept and connection loops:
// a thread per connection up to a cap, limits on how long a request head and
// an idle connection may take, no limit on requests per connection, every
// request journaled, and every connection woken and closed by shutdownAll().
class HTTPServer final : public httplib::Server {
 public:
  // Throws std::runtime_error when the TLS files cannot be used.
  HTTPServer(Journal& journal, const EmulatorOptions& options);

  // Binds to the options' address and port; returns the port. Throws
  // std::runtime_error.
  int bindListener();
  // Accepts connections until shutdownAll(); returns once every connection
  // has ended.
  void serve();
  // Stops accepting and wakes every connection; serve() then returns.
  void shutdownAll();
  const SocketRegistry& connections() const { return sockets_; }

  static constexpr std::chrono::milliseconds kIoTimeout{60000};

 private:
  // Called on the accept thread for each new connection: admits it and
  // starts its thread, or refuses it.
  bool process_and_close_socket(socket_t sock) override;
  void refuse(int sock);
  void serveConnection(int sock) noexcept;
  void runConnection(int sock);
  void record(ConnectionStream& strm, std::uint64_t sequence,
              std::chrono::steady_clock::time_point arrival);

  Journal& journal_;
  const EmulatorOptions& options_;
  std::unique_ptr<TlsContext> tls_;
  SocketRegistry sockets_;
  ConnectionThreads threads_;
  int port_ = 0;
  vok::Mutex stopMutex_;
  vok::CondVar endedChanged_;
  bool stopping_ VOK_GUARDED_BY(stopMutex_) = false;
  bool ended_ VOK_GUARDED_BY(stopMutex_) = false;
  std::atomic<std::uint64_t> nextConnection_{1};
  std::atomic<std::uint64_t> nextRequest_{1};
  std::string idPrefix_;
};

}  // namespace vok::emulator
