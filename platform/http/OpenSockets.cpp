#include "platform/http/OpenSockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_set>

#include "vok/VOKThreadSafety.h"

namespace vok::platform {

namespace {

// The sockets libcurl opened for our transfers. libcurl names a transfer's
// socket only once the transfer has ended, so the stall check finds it here
// by its ports. Never destroyed: threads that outlive main close sockets.
struct Registry {
  vok::Mutex mutex;
  std::unordered_set<curl_socket_t> sockets VOK_GUARDED_BY(mutex);
};
Registry& openSockets() {
  static auto* const registry = new Registry;
  return *registry;
}

int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

}  // namespace

curl_socket_t OpenSockets::find(int localPort, int remotePort) {
  auto& registry = openSockets();
  vok::MutexLock lock(registry.mutex);
  for (const curl_socket_t socket : registry.sockets) {
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0 &&
        portOf(local) == localPort && portOf(remote) == remotePort) {
      return socket;
    }
  }
  return CURL_SOCKET_BAD;
}

int OpenSockets::noteOpened(void*, curl_socket_t socket, curlsocktype) noexcept {
  try {
    auto& registry = openSockets();
    vok::MutexLock lock(registry.mutex);
    registry.sockets.insert(socket);
  } catch (...) {
    // Without it the stall check counts whole header lines and body bytes only.
  }
  return CURL_SOCKOPT_OK;
}

// libcurl keeps this callback with the connection, beyond the transfer that
// opened it: it must not use its client pointer.
int OpenSockets::closeNoted(void*, curl_socket_t socket) noexcept {
  {
    auto& registry = openSockets();
    vok::MutexLock lock(registry.mutex);
    registry.sockets.erase(socket);
  }
  return close(socket);
}

}  // namespace vok::platform
