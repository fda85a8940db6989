// VOKTool: removing the kept progress of a resumable upload.
#include "files/UploadRecord.h"
#include "platform/system/Env.h"
#include "vok/VOKClient.h"
#include "vok/VOKMultipart.h"
#include "vok/VOKTool.h"

void VOKTool::clearMemory(const VOKMultipart& upload) {
  vok::files::UploadRecord(upload.client()->env()->store(), upload.key(), upload.pathHash(),
                           upload.modificationDate())
      .clear();
}
