// The asynchronous request driver on its own: a signed request built by an
// object handle, run first on this thread's event loop (turned here), then on
// a worker of the client's queue (which turns that worker's loop). Every
// callback of a driver runs on the thread whose loop runs it.
//
//   VOK_HOST=... VOK_ACCESS_KEY_ID=... VOK_SECRET_ACCESS_KEY=... driver_request BUCKET
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "Setup.h"

namespace {

VOKURLRequest signedGet(const std::shared_ptr<VOKBucket>& bucket, const std::string& key) {
  auto object = VOKObject::initWithBucket(bucket, key);
  return object->constructRequestWithMethod("GET", "", "", std::nullopt, bucket->bucketName(), key,
                                            nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: driver_request BUCKET\n";
    return 2;
  }
  if (!example::configureClient()) return 2;
  auto bucket = VOKBucket::initWithBucket(argv[1]);
  const std::string text = "read back by a driver\n";
  auto note = VOKData::initWithBucket(bucket, "examples/driver.txt");
  note->setData(VOKBuffer::make(text), "text/plain");
  VOKErrorPtr error;
  note->upload(error);
  if (error) {
    std::cerr << "upload: " << example::describe(error) << "\n";
    return 1;
  }

  // 1. On this thread: start the driver, then turn this thread's loop until
  // nothing is pending; the callbacks run inside run().
  std::string body;
  auto here = VOKHTTPRequest::initWithGetProgress(
      [](float fraction) { std::cout << "  progress " << fraction << "\n"; },
      [&](VOKBufferPtr data, VOKErrorPtr e) {
        if (data) body = data->str();
        error = e;
      });
  here->runWithProgress(signedGet(bucket, "examples/driver.txt"));
  VOKRunLoop::currentRunLoop()->run();
  if (error || body != text) {
    std::cerr << "driver on this thread: " << example::describe(error) << "\n";
    return 1;
  }
  std::cout << "this thread's loop read " << body.size() << " bytes\n";

  // 2. On the client's queue: the worker starts the driver and turns its own
  // loop; the callback runs on that worker, never on this thread.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool onWorker = false;
  const auto caller = std::this_thread::get_id();
  VOKClient::sharedInstanceManage()->queue()->addOperation([&] {
    auto there =
        VOKHTTPRequest::initWithGetProgress(nullptr, [&](VOKBufferPtr data, VOKErrorPtr e) {
          std::lock_guard lock(mutex);
          body = data ? data->str() : "";
          error = e;
          onWorker = std::this_thread::get_id() != caller;
          done = true;
          finished.notify_all();
        });
    there->runWithProgress(signedGet(bucket, "examples/driver.txt"));
    VOKRunLoop::currentRunLoop()->run();
  });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
  if (error || body != text || !onWorker) {
    std::cerr << "driver on the queue: " << example::describe(error) << "\n";
    return 1;
  }
  std::cout << "a queue worker's loop read " << body.size() << " bytes\n";
  return 0;
}
