// The sockets libcurl opened for our transfers, found again by their ports:
// libcurl names a transfer's socket only once the transfer has ended, so the
// stall check of a running transfer (HTTPTransfer) looks it up here.
//
// Threads: every call may come from any thread.
#pragma once

#include <curl/curl.h>

namespace vok::platform {

class OpenSockets {
 public:
  OpenSockets() = delete;

  // CURLOPT_SOCKOPTFUNCTION: notes a new socket.
  static int noteOpened(void* client, curl_socket_t socket, curlsocktype purpose) noexcept;
  // CURLOPT_CLOSESOCKETFUNCTION: forgets the socket and closes it.
  static int closeNoted(void* client, curl_socket_t socket) noexcept;
  // The open socket between these ports; CURL_SOCKET_BAD when none is known.
  static curl_socket_t find(int localPort, int remotePort);
};

}  // namespace vok::platform
