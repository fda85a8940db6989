#include "platform/system/Env.h"

#include "platform/store/StandardStore.h"

namespace vok::platform {

std::shared_ptr<KeyValues> Env::store() { return StandardStore::get(); }

std::chrono::system_clock::time_point Env::now() { return std::chrono::system_clock::now(); }

const std::shared_ptr<Env>& Env::standard() {
  // Never destroyed: transfers on worker threads may use it at exit.
  static const auto* standard = new std::shared_ptr<Env>(std::make_shared<Env>());
  return *standard;
}

}  // namespace vok::platform
