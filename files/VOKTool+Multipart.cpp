// VOKTool: removing the kept progress of a resumable upload.
#include "files/UploadRecord.h"
#include "platform/store/StandardStore.h"
#include "vok/VOKMultipart.h"
#include "vok/VOKTool.h"

void VOKTool::clearMemory(const VOKMultipart& upload) {
  vok::files::UploadRecord(
      vok::platform::StandardStore::get(),
      vok::files::RecordKeys(upload.key(), upload.pathHash(), upload.modificationDate()))
      .clear();
}
