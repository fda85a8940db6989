#include "files/UploadCancel.h"

#include "platform/http/VOKURLConnection.h"

namespace vok::files {

void UploadCancel::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::vector<std::weak_ptr<VOKURLConnection>> connections;
  {
    vok::MutexLock lock(mutex_);
    connections.swap(connections_);
  }
  // Outside the lock: a cancel may wait for an event of that connection.
  for (const auto& weak : connections) {
    if (auto connection = weak.lock()) connection->cancel();
  }
}

void UploadCancel::add(const std::shared_ptr<VOKURLConnection>& connection) {
  {
    vok::MutexLock lock(mutex_);
    // Ended connections are dropped as new ones come.
    std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
    connections_.push_back(connection);
  }
  if (cancelled()) connection->cancel();
}

}  // namespace vok::files
