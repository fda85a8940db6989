#include "platform/http/TransportError.h"

#include <curl/curl.h>

#include <string>

#include "vok/VOKConstants.h"

namespace vok::platform {

VOKErrorPtr makeTransportError(int curlCode, std::string_view detail, std::string_view url) {
  std::string message = curl_easy_strerror(static_cast<CURLcode>(curlCode));
  if (!detail.empty() && detail != message) {
    message += ": ";
    message += detail;
  }
  VOKStringMap details{{ERROR_MESSAGE, std::move(message)}};
  // Scheme, host and path tell a failed key from a failed host; the query is
  // left out because a signed resource URL carries its signature there.
  if (!url.empty()) details.emplace("URL", std::string(url.substr(0, url.find('?'))));
  return std::make_shared<VOKError>(VOK_TRANSPORT_ERROR_DOMAIN, curlCode, std::move(details));
}

VOKErrorPtr makeUnexplainedTransportError(std::string_view url) {
  return makeTransportError(CURLE_RECV_ERROR, "the transfer failed without saying why", url);
}

}  // namespace vok::platform
