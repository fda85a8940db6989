#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "emulator/Journal.h"
#include "emulator/SocketRegistry.h"

namespace vok::emulator {

class ConnectionStream;

// cpp-httplib's server with our own connection loop: a thread per
// connection, no limit on requests per connection, every request journaled,
// and every connection woken and closed by stop().
class HttpServer final : public httplib::Server {
 public:
  HttpServer(Journal& journal, bool verbose);

  // Raises the accept backlog above cpp-httplib's 5 so bursts of new
  // connections are not dropped.
  void widenBacklog();
  // Stops accepting and wakes every connection.
  void shutdownAll();

  static constexpr std::chrono::milliseconds kIoTimeout{60000};
  static constexpr std::chrono::milliseconds kIdleTimeout{3600 * 1000};

 private:
  bool process_and_close_socket(socket_t sock) override;
  void record(ConnectionStream& strm, std::uint64_t sequence,
              std::chrono::steady_clock::time_point arrival);

  Journal& journal_;
  bool verbose_;
  SocketRegistry sockets_;
  std::atomic<std::uint64_t> nextConnection_{1};
  std::atomic<std::uint64_t> nextRequest_{1};
  std::string idPrefix_;
};

}  // namespace vok::emulator
