// The blocking send of the HTTP layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/http/TransferLimits.h"
#include "vok/VOKHTTPResponse.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::platform {

// Where the body of a reply goes instead of into memory (a file, a stream),
// so that a download of any size needs no more memory than one piece.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final reply head of a send, before any body byte of it. Returns
  // whether this reply's body goes to write(); when not, it is gathered in
  // memory and returned as usual (an error document). Setting `error` stops
  // the transfer, which then fails with that error.
  virtual bool takesBody(const VOKHTTPResponsePtr& head, VOKErrorPtr& error) = 0;
  // The next piece of a taken body, in order, valid during the call only.
  // Returns nullptr to go on, or the error the transfer then fails with.
  virtual VOKErrorPtr write(const std::uint8_t* bytes, std::size_t length) = 0;
  // Asked often while the transfer runs, also while nothing moves (a few
  // times a second): an error stops the transfer at once with that error,
  // so a cancel need not wait for the next byte.
  virtual VOKErrorPtr interruption() { return nullptr; }
};

// Sends `request` and blocks until the whole reply is in or the transfer
// failed. Returns the body (empty when there is none, also for HEAD) and puts
// the reply into `response`; after a transport failure returns nullptr, sets
// `response` to nullptr and puts a transport error into `error`. `error` is
// left untouched whenever a reply arrived, whatever its status.
//
// Each thread reuses one libcurl handle, so consecutive requests of a thread
// to the same host share a kept-alive connection. The request body is sent
// from the request's own buffer. Never throws.
//
// With a `sink`, a body the sink takes goes to it as it arrives (the buffer
// returned is then empty), and an error the sink reports is the send's.
VOKBufferPtr sendSynchronousRequest(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                                    VOKErrorPtr& error, const TransferLimits& limits = {},
                                    BodySink* sink = nullptr);

}  // namespace vok::platform
