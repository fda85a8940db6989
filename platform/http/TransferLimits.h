// Time limits of one transfer, in seconds; 0 turns a limit off. There is no
// limit on a whole request: a large transfer on a slow link must finish, but
// a dead peer must not hold a thread forever.
#pragma once

#include <string>

namespace vok::platform {

struct TransferLimits {
  // Setting up the TCP connection.
  double connectTimeout = 30.0;
  // Once connected: the transfer fails when no byte has moved, in either
  // direction, for this long.
  double stallTimeout = 120.0;
  // For https: a PEM file of CA certificates to trust instead of the
  // system's store. Peer and host name are always verified.
  std::string caFile;
};

}  // namespace vok::platform
