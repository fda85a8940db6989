// Time limits of one transfer, in seconds; 0 turns a limit off. There is no
// limit on a whole request: a large transfer on a slow link must finish, but
// a dead peer must not hold a thread forever.
#pragma once

namespace vok::platform {

struct TransferLimits {
  // Setting up the TCP connection.
  double connectTimeout = 30.0;
  // Once connected: the transfer fails when no byte has moved, in either
  // direction, for this long.
  double stallTimeout = 120.0;
};

}  // namespace vok::platform
