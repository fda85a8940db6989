#include "V4Signer.h"

#include <memory>

#include "vok/VOKTool.h"

namespace vok::tools {

std::string V4Signer::sign(const std::string& stringToSign, const std::string& scope) {
  const auto first = scope.find('/');
  const auto second = first == std::string::npos ? first : scope.find('/', first + 1);
  const auto third = second == std::string::npos ? second : scope.find('/', second + 1);
  if (third == std::string::npos || first == 0 || second == first + 1 || third == second + 1) {
    return {};
  }
  const std::string prefix = scope.substr(0, third);
  std::string key;
  {
    MutexLock lock(mutex_);
    if (prefix != scope_) {
      key_ = VOKTool::deriveV4SigningKey(secret_, scope.substr(0, first),
                                         scope.substr(first + 1, second - first - 1),
                                         scope.substr(second + 1, third - second - 1));
      scope_ = prefix;
    }
    key = key_;
  }
  return VOKTool::signV4WithKey(key, stringToSign);
}

V4SignerCallback makeV4Signer(const Credentials& credentials) {
  auto signer = std::make_shared<V4Signer>(credentials.secret);
  return [signer](const std::string& stringToSign, const std::string& scope) {
    return signer->sign(stringToSign, scope);
  };
}

}  // namespace vok::tools
