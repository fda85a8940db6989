#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "emulator/MultipartUploads.h"
#include "emulator/ObjectStore.h"
#include "emulator/ServiceCall.h"
#include "emulator/ServiceClock.h"

namespace vok::emulator {

// Multipart uploads: initiate, upload a part, complete, abort and list. Called
// once routing and authorisation have passed.
class MultipartHandlers {
 public:
  MultipartHandlers(ObjectStore& store, std::optional<std::filesystem::path> dataDir,
                    const ServiceClock& clock, std::string endpointHost)
      : store_(store),
        uploads_(std::move(dataDir), &store.memoryBudget()),
        clock_(clock),
        endpointHost_(std::move(endpointHost)) {}

  void initiate(ServiceCall& c);
  void uploadPart(ServiceCall& c);
  void complete(ServiceCall& c);
  void abort(ServiceCall& c);
  // GET on a bucket with ?uploads: one page of its open uploads.
  void list(ServiceCall& c);

 private:
  ObjectStore& store_;
  MultipartUploads uploads_;
  const ServiceClock& clock_;
  const std::string endpointHost_;
};

}  // namespace vok::emulator
