// Queued operations: they return at once and run on a worker thread of the
// client's queue, where their callbacks run too (progress after each chunk,
// then exactly one outcome). Then a download cancelled from its first
// progress callback: from cancel's return on, none of its callbacks runs.
//
//   VOK_HOST=... VOK_ACCESS_KEY_ID=... VOK_SECRET_ACCESS_KEY=... queued_download BUCKET
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

#include "Setup.h"

namespace {

// Hands an outcome from the worker thread to main.
class Outcome {
 public:
  void set(bool ok, VOKBufferPtr body, VOKErrorPtr error) {
    std::lock_guard lock(mutex_);
    done_ = true;
    ok_ = ok;
    body_ = std::move(body);
    error_ = std::move(error);
    changed_.notify_all();
  }
  // False when nothing came within the time.
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return done_; });
  }
  bool ok() const { return ok_; }
  VOKBufferPtr body() const { return body_; }
  VOKErrorPtr error() const { return error_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool ok_ = false;
  VOKBufferPtr body_;
  VOKErrorPtr error_;
};

// Prints a line at every tenth; runs on the worker thread.
ProgressCallback tenths(const char* what) {
  auto shown = std::make_shared<int>(-1);
  return [what, shown](float fraction) {
    const int tenth = static_cast<int>(fraction * 10);
    if (tenth > *shown) {
      *shown = tenth;
      std::cout << what << " " << tenth * 10 << "%\n" << std::flush;
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: queued_download BUCKET\n";
    return 2;
  }
  if (!example::configureClient()) return 2;
  auto bucket = VOKBucket::initWithBucket(argv[1]);
  constexpr auto kLimit = std::chrono::seconds(120);

  std::string bytes(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  auto object = VOKData::initWithBucket(bucket, "examples/four-mib.bin");
  object->setData(VOKBuffer::make(bytes), "application/octet-stream");

  Outcome uploaded;
  object->uploadWithUploadCallback(
      [&uploaded](bool ok, VOKErrorPtr error) { uploaded.set(ok, nullptr, std::move(error)); },
      tenths("upload"));
  if (!uploaded.wait(kLimit) || !uploaded.ok()) {
    std::cerr << "upload: " << example::describe(uploaded.error()) << "\n";
    return 1;
  }

  Outcome downloaded;
  object->getWithDataCallback(
      [&downloaded](VOKBufferPtr body, VOKErrorPtr error) {
        const bool ok = body != nullptr;
        downloaded.set(ok, std::move(body), std::move(error));
      },
      tenths("download"));
  if (!downloaded.wait(kLimit) || !downloaded.ok()) {
    std::cerr << "download: " << example::describe(downloaded.error()) << "\n";
    return 1;
  }
  if (downloaded.body()->str() != bytes) {
    std::cerr << "download: " << downloaded.body()->size() << " bytes, not what was sent\n";
    return 1;
  }
  std::cout << "downloaded " << downloaded.body()->size() << " bytes, the same as sent\n";

  // Cancel from inside the progress callback returns at once; from another
  // thread it would wait for a callback that is already running.
  auto cancelled = VOKData::initWithBucket(bucket, "examples/four-mib.bin");
  std::weak_ptr<VOKData> handle = cancelled;  // a callback must not own its handle
  std::atomic<int> progressCalls{0};
  std::atomic<bool> outcomeRan{false};
  cancelled->getWithDataCallback([&outcomeRan](VOKBufferPtr, VOKErrorPtr) { outcomeRan = true; },
                                 [&progressCalls, handle](float) {
                                   if (++progressCalls == 1) {
                                     if (auto self = handle.lock()) self->cancel();
                                   }
                                 });
  // The worker ends once the cancelled transfer has gone.
  VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
  std::cout << "cancelled after " << progressCalls.load() << " progress call(s); outcome callback "
            << (outcomeRan ? "ran" : "never ran") << "\n";
  return progressCalls == 1 && !outcomeRan ? 0 : 1;
}
