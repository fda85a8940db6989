// How many of the application's callbacks the calling thread is inside: a
// connection's events and the calls of a long transfer, nested ones counted
// each. A cancel made there must not wait for a callback running on another
// thread: that thread may be waiting, in the same way, for this one.
#pragma once

namespace vok::platform {

inline thread_local int callbackDepth = 0;

// Counts the calling thread in for its lifetime.
struct InsideCallback {
  InsideCallback() noexcept { ++callbackDepth; }
  ~InsideCallback() { --callbackDepth; }
  InsideCallback(const InsideCallback&) = delete;
  InsideCallback& operator=(const InsideCallback&) = delete;
};

inline bool insideCallback() noexcept { return callbackDepth > 0; }

}  // namespace vok::platform
