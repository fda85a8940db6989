// The event-handler interface of the asynchronous connection. Events arrive
// on the thread that started the connection, while that thread turns its
// event loop: the reply before any data, chunks in order, and exactly one of
// didFailWithError / connectionDidFinishLoading last. After cancel returns,
// no further event of that connection arrives.
#pragma once

#include <cstdint>
#include <span>

#include "vok/VOKHTTPResponse.h"
#include "vok/VOKTypes.h"

class VOKURLConnection;  // opaque; defined by the HTTP layer

class VOKURLConnectionDelegate {
 public:
  virtual ~VOKURLConnectionDelegate() = default;

  virtual void didReceiveResponse(VOKURLConnection& connection, VOKHTTPResponsePtr response) = 0;
  // The next chunk of the body; the bytes are valid only during the call.
  virtual void didReceiveData(VOKURLConnection& connection,
                              std::span<const std::uint8_t> chunk) = 0;
  virtual void didSendBodyData(VOKURLConnection& connection, std::int64_t bytesWritten,
                               std::int64_t totalBytesWritten,
                               std::int64_t totalBytesExpectedToWrite) = 0;
  virtual void connectionDidFinishLoading(VOKURLConnection& connection) = 0;
  virtual void didFailWithError(VOKURLConnection& connection, VOKErrorPtr error) = 0;
};
