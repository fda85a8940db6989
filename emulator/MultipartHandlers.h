#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "emulator/MultipartUploads.h"
#include "emulator/ObjectHandlers.h"
#include "emulator/ObjectStore.h"
#include "emulator/ServiceCall.h"
#include "emulator/ServiceClock.h"

namespace vok::emulator {

// Multipart uploads: initiate, upload a part, complete, abort and list. Called
// once routing and authorisation have passed.
class MultipartHandlers {
 public:
  MultipartHandlers(const EmulatorOptions& options, ObjectStore& store,
                    const ObjectHandlers& objects, const ServiceClock& clock)
      : options_(options),
        store_(store),
        objects_(objects),
        uploads_(
            options.dataDir ? std::optional<std::filesystem::path>(*options.dataDir) : std::nullopt,
            &store.memoryBudget()),
        clock_(clock),
        endpointHost_(options.endpointHost) {}

  void initiate(ServiceCall& c);
  // Under the S3 profile, a part upload with x-amz-copy-source copies the
  // part from an object (UploadPartCopy).
  void uploadPart(ServiceCall& c);
  // GET with ?uploadId: one page of the upload's parts.
  void listParts(ServiceCall& c);
  void complete(ServiceCall& c);
  void abort(ServiceCall& c);
  // GET on a bucket with ?uploads: one page of its open uploads.
  void list(ServiceCall& c);

  const MultipartUploads& uploads() const { return uploads_; }

 private:
  void copyPart(ServiceCall& c, const std::string& id, int number, const std::string& source);

  const EmulatorOptions& options_;
  ObjectStore& store_;
  const ObjectHandlers& objects_;
  MultipartUploads uploads_;
  const ServiceClock& clock_;
  const std::string endpointHost_;
};

}  // namespace vok::emulator
