#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "emulator/EmulatorOptions.h"
#include "emulator/Journal.h"
#include "emulator/SocketRegistry.h"

namespace vok::emulator {

class ConnectionStream;

// cpp-httplib's request handling with our own accept and connection loops:
// a thread per connection up to a cap, limits on how long a request head and
// an idle connection may take, no limit on requests per connection, every
// request journaled, and every connection woken and closed by shutdownAll().
class HttpServer final : public httplib::Server {
 public:
  HttpServer(Journal& journal, const EmulatorOptions& options);

  // Accepts connections until shutdownAll(); returns once every connection
  // has ended. Call after bind_to_port or bind_to_any_port.
  void serve();
  bool serving() const { return serving_.load(); }
  const SocketRegistry& connections() const { return sockets_; }
  // Stops accepting and wakes every connection.
  void shutdownAll();

  static constexpr std::chrono::milliseconds kIoTimeout{60000};

 private:
  void serveConnection(int sock) noexcept;
  void runConnection(int sock);
  void refuse(int sock);
  void record(ConnectionStream& strm, std::uint64_t sequence,
              std::chrono::steady_clock::time_point arrival);

  Journal& journal_;
  const EmulatorOptions& options_;
  SocketRegistry sockets_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> listenSock_{-1};
  std::atomic<std::uint64_t> nextConnection_{1};
  std::atomic<std::uint64_t> nextRequest_{1};
  std::string idPrefix_;
};

}  // namespace vok::emulator
