// VOKTool: removing the kept progress of a resumable upload.
#include "platform/store/KeyValueStore.h"
#include "vok/VOKLog.h"
#include "vok/VOKMultipart.h"
#include "vok/VOKTool.h"

void VOKTool::clearMemory(const VOKMultipart& upload) {
  const std::string suffix = upload.progressSuffix();
  auto store = vok::platform::KeyValueStore::standardUserDefaults();
  VOKErrorPtr error;
  // A record that cannot be removed only makes a later upload of the same
  // file resume from it, which the service then refuses or completes.
  if (!store->removeObjectForKey("uploadId" + suffix, error)) {
    VOKLog::LogD("kept upload id not removed: " + error->description());
  }
  if (!store->removeObjectForKey("savedPart" + suffix, error)) {
    VOKLog::LogD("kept parts not removed: " + error->description());
  }
}
