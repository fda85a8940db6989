// The part step with several parts on the wire at once: each part on its
// own connection, all driven by the upload thread's event loop; blocks read
// and digested by the reader's helpers just ahead of the senders.
#include <deque>
#include <span>

#include "core/ClientLimits.h"
#include "core/LogText.h"
#include "core/RetriedSend.h"
#include "files/PartLoop.h"
#include "platform/http/VOKURLConnection.h"
#include "platform/loop/RunLoop.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace vok::files {
namespace {

// What one send of a part came to; filled on the loop's thread.
struct SendResult {
  VOKHTTPResponsePtr response;
  // Kept so that, for a status of 400 or more, runInFlight can build the error from the reply's
  // text.
  std::string body;
  // Set when the send itself failed or its request was refused; an error status leaves this null
  // and is turned into an error by runInFlight.
  VOKErrorPtr error;
  bool ended = false;
};

// Gathers one send's callbacks into a SendResult it shares with the Flight. As each send gets a
// result of its own, a late callback of an earlier send can't write into that of the repeat.
class PartSend final : public VOKURLConnectionDelegate {
 public:
  explicit PartSend(std::shared_ptr<SendResult> result) : result_(std::move(result)) {}

  void didReceiveResponse(VOKURLConnection&, VOKHTTPResponsePtr response) override {
    result_->response = std::move(response);
  }
  void didReceiveData(VOKURLConnection&, std::span<const std::uint8_t> chunk) override {
    result_->body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
  void didSendBodyData(VOKURLConnection&, std::int64_t, std::int64_t, std::int64_t) override {}
  void connectionDidFinishLoading(VOKURLConnection&) override { result_->ended = true; }
  void didFailWithError(VOKURLConnection&, VOKErrorPtr error) override {
    // A response head may have come before the failure; dropping it leaves the error as the one
    // outcome of the send.
    result_->response = nullptr;
    // A failure told without an error gets one here, else runInFlight would take the send for a
    // success that lacks its ETag and end the upload instead of considering a repeat.
    result_->error = error ? std::move(error) : uploadError(VOK_CLIENT_ERROR_BAD_REPLY, "failed");
    result_->ended = true;
  }

 private:
  std::shared_ptr<SendResult> result_;
};

// One part on the wire: its block, its request, the sends made so far.
struct Flight {
  std::int32_t number = 0;
  BlockReader::Block block;
  VOKURLRequest request;
  // Counts the first send too, so it is 1 after the first launch.
  int sends = 0;
  std::shared_ptr<SendResult> result;
  std::shared_ptr<VOKURLConnection> connection;
};

// Starts the first send of a part or a repeat, with a fresh result each time. A refused request
// opens no connection but ends at once, so runInFlight handles it where it handles every other
// ended send.
void launch(Flight& flight, UploadCancel* cancel) {
  ++flight.sends;
  flight.result = std::make_shared<SendResult>();
  if (flight.request.refusal()) {
    flight.result->error = flight.request.refusal();
    flight.result->ended = true;
    return;
  }
  flight.connection =
      VOKURLConnection::initWithRequest(flight.request, std::make_shared<PartSend>(flight.result),
                                        true, vok::core::requestTransferLimits(flight.request));
  if (cancel) cancel->add(flight.connection);
}

}  // namespace

PartLoop::End PartLoop::runInFlight(VOKErrorPtr& error) {
  const std::uint64_t parts = (run_.length + run_.partSize - 1) / run_.partSize;
  auto& loop = vok::platform::RunLoop::current();
  std::deque<Flight> flights;
  std::size_t nextToRead = 0;
  std::size_t nextToSend = 0;
  const auto offsetOf = [&](std::int32_t number) {
    return static_cast<std::uint64_t>(number - 1) * run_.partSize;
  };
  const auto stopAll = [&] {
    for (auto& f : flights) {
      if (f.connection) f.connection->cancel();
    }
    flights.clear();
    run_.blocks->reset();
  };
  End end = End::done;
  while (end == End::done && (nextToSend < missing_.size() || !flights.empty())) {
    if (run_.cancel && run_.cancel->cancelled()) {
      stopAll();
      return End::cancelled;
    }
    // Blocks are read just ahead of the senders: the parts in flight and
    // one more, so memory stays at about (in flight + 1) parts.
    const auto readAhead = [&] {
      while (nextToRead < missing_.size() && nextToRead <= nextToSend + run_.partsAhead) {
        const std::uint64_t offset = offsetOf(missing_[nextToRead]);
        run_.blocks->request(
            {offset, static_cast<std::size_t>(std::min(run_.partSize, run_.length - offset))});
        ++nextToRead;
      }
    };
    while (nextToSend < missing_.size() && flights.size() < run_.partsInFlight) {
      readAhead();
      Flight flight;
      flight.number = missing_[nextToSend++];
      flight.block = run_.blocks->take();
      if (flight.block.error) {
        error = flight.block.error;
        end = End::failed;
        break;
      }
      const std::uint64_t size = std::min(run_.partSize, run_.length - offsetOf(flight.number));
      if (flight.block.bytes->size() != size) {
        error = uploadError(VOK_CLIENT_ERROR_FILE_CHANGED,
                            "the file " + run_.path + " became shorter while it was uploaded");
        end = End::failed;
        break;
      }
      if (logging()) {
        VOKLog::LogD(std::to_string(static_cast<std::int32_t>(offsetOf(flight.number))) + " " +
                     std::to_string(static_cast<std::int32_t>(run_.partSize)) + " " +
                     std::to_string(static_cast<unsigned long>(run_.length)));
      }
      flight.request = partRequest(run_.target, run_.uploadId, flight.number, flight.block.bytes,
                                   flight.block.md5, flight.block.payloadHash);
      launch(flight, run_.cancel.get());
      flights.push_back(std::move(flight));
    }
    if (end != End::done) break;
    readAhead();

    bool anyEnded = false;
    for (const auto& f : flights) anyEnded = anyEnded || f.result->ended;
    if (!anyEnded) {
      loop.runMode(vok::platform::RunLoop::Clock::now() + std::chrono::seconds(1));
      continue;
    }
    for (auto it = flights.begin(); it != flights.end() && end == End::done;) {
      Flight& f = *it;
      if (!f.result->ended) {
        ++it;
        continue;
      }
      VOKErrorPtr sendError = f.result->error;
      VOKBufferPtr body = VOKBuffer::make(f.result->body);
      if (!sendError && f.result->response &&
          f.result->response->statusCode() >= HTTP_BAD_REQUEST) {
        sendError = VOKTool::buildErrorFromResponse(f.result->response, body);
      }
      if (logging()) {
        VOKLog::LogD("thread " + vok::core::threadLogText() +
                     " error :" + vok::core::errorLogText(sendError));
      }
      if (sendError) {
        const bool refused = refusedBeforeSending(f.request, sendError);
        if (!refused && f.sends < 1 + MAX_HTTP_REQUEST_ATTEMPTS) {
          vok::core::signAgain(f.request);
          launch(f, run_.cancel.get());
          ++it;
          continue;
        }
        error = sendError;
        end =
            (refused || isNoSuchUpload(sendError)) && !acceptedAny_ ? End::idUnusable : End::failed;
        break;
      }
      const auto etag =
          f.result->response ? f.result->response->valueForHTTPHeaderField("Etag") : std::nullopt;
      if (!etag || etag->empty()) {
        error = uploadError(VOK_CLIENT_ERROR_BAD_REPLY,
                            "the reply to part " + std::to_string(f.number) + " holds no ETag");
        end = End::failed;
        break;
      }
      if (!accept(f.number, f.block, *etag, error)) {
        end = End::failed;
        break;
      }
      it = flights.erase(it);
    }
  }
  if (end != End::done) {
    // One failure stops every other part; the outcome is reported once.
    stopAll();
    return end;
  }
  totalBlockNum_ = parts;
  return End::done;
}

}  // namespace vok::files
