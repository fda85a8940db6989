// vok serve: the local emulator of the service in the foreground, until
// Ctrl-C or SIGTERM.
#include <iostream>
#include <memory>

#include "Commands.h"
#include "Credentials.h"
#include "Interrupts.h"
#include "emulator/Emulator.h"
#include "emulator/FaultRule.h"

namespace vok::tools {

namespace {

// Maps the number from parseAcl to the emulator's enum; anything other than 0 or 1 becomes
// public-read-write. The UsageError is caught and thrown again so that the message names the
// option in `what`, since --acl and --bucket share this code.
emulator::BucketAccess accessOf(const std::string& text, const std::string& what) {
  try {
    switch (parseAcl(text)) {
      case 0:
        return emulator::BucketAccess::Private;
      case 1:
        return emulator::BucketAccess::PublicRead;
      default:
        return emulator::BucketAccess::PublicReadWrite;
    }
  } catch (const UsageError&) {
    throw UsageError(what + " wants private, public-read or public-read-write, not \"" + text +
                     "\"");
  }
}

// What the command line asks of the emulator.
emulator::EmulatorOptions emulatorSettings(const GlobalOptions& global, const ServeOptions& options,
                                           const Credentials& credentials) {
  emulator::EmulatorOptions settings;
  settings.bindAddress = options.bind;
  settings.port = options.port;
  settings.verbose = global.verbose;
  if (!options.dataDir.empty()) settings.dataDir = options.dataDir;
  if (options.maxMemory < 0) throw UsageError("--max-memory wants a number of bytes, 0 or more");
  settings.maxMemoryBytes = static_cast<std::uint64_t>(options.maxMemory);
  settings.endpointHost = options.endpointHost;
  const auto signatures = emulator::parseSignatureCheck(options.signature);
  if (!signatures) throw UsageError("--signature wants v2, v4 or any");
  settings.signatures = *signatures;
  if (options.region.empty()) throw UsageError("--region wants a region name");
  settings.region = options.region;
  const auto profile = emulator::parseServiceProfile(global.serviceProfile);
  if (!profile) throw UsageError("--service-profile wants vok or s3");
  settings.profile = *profile;
  // S3 makes buckets by CreateBucket; the vok service on first use.
  settings.createBucketsOnFirstUse =
      settings.profile == emulator::ServiceProfile::Vok || options.autoCreateBuckets;
  settings.minPartSize = parseSize(options.minPartSize, "--min-part-size");
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    throw UsageError("--tls-cert and --tls-key go together");
  }
  if (!options.tlsCert.empty()) {
    settings.tlsCertFile = options.tlsCert;
    settings.tlsKeyFile = options.tlsKey;
  }
  if (credentials.present()) {
    settings.accessKeyId = credentials.accessKeyId;
    settings.secretAccessKey = credentials.secret;
  }
  // Without credentials nothing can be signed, so new buckets are open
  // unless --acl says otherwise.
  settings.defaultAccess = global.aclGiven || credentials.present()
                               ? accessOf(global.acl, "--acl")
                               : emulator::BucketAccess::PublicReadWrite;
  for (const auto& entry : options.buckets) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw UsageError("--bucket wants NAME=private|public-read|public-read-write");
    }
    settings.buckets[entry.substr(0, eq)] = accessOf(entry.substr(eq + 1), "--bucket");
  }
  return settings;
}

// The lines that say where it listens and how it answers.
void announce(const ServeOptions& options, const emulator::EmulatorOptions& settings,
              emulator::Emulator& server, const Credentials& credentials) {
  std::cout << "vok serve: listening on " << options.bind << ":" << server.port() << "\n"
            << "host id: " << server.hostId() << "\n"
            << "credentials: " << credentials.origin << "\n"
            << "scheme: " << (options.tlsCert.empty() ? "http" : "https") << "\n"
            << "new buckets: " << emulator::bucketAccessName(settings.defaultAccess) << "\n"
            << "service profile: " << emulator::serviceProfileName(settings.profile)
            << (settings.profile == emulator::ServiceProfile::S3
                    ? settings.createBucketsOnFirstUse ? " (buckets made on first use)"
                                                       : " (buckets made by CreateBucket)"
                    : "")
            << "\n"
            << "signatures: " << emulator::signatureCheckName(settings.signatures)
            << " (Signature V4 in region " << settings.region << ")\n"
            << "objects: " << (options.dataDir.empty() ? "in memory" : "kept in " + options.dataDir)
            << "\n"
            << "try: ";
  if (settings.profile == emulator::ServiceProfile::S3) {
    // S3's own clients name the endpoint by URL, in path style.
    std::cout << "aws --endpoint-url " << (options.tlsCert.empty() ? "http" : "https") << "://"
              << server.hostId() << (options.tlsCert.empty() ? "" : " --ca-bundle CA.pem")
              << " s3 mb s3://BUCKET";
  } else {
    std::cout << "vok --host " << server.hostId()
              << (options.tlsCert.empty() ? "" : " --https --ca-file CA.pem")
              << " put FILE BUCKET/KEY";
  }
  std::cout << "   (Ctrl-C stops)" << std::endl;
}

}  // namespace

int runServe(const GlobalOptions& global, const ServeOptions& options) {
  const Credentials credentials = loadCredentials(global);
  const emulator::EmulatorOptions settings = emulatorSettings(global, options, credentials);
  // Made inside the try: a data folder held by another emulator is refused
  // when the emulator is made, a port in use when it starts.
  std::vector<emulator::Fault> faults;
  for (const auto& rule : options.faults) {
    try {
      for (auto& f : emulator::parseFaultRule(rule)) faults.push_back(std::move(f));
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }
  std::unique_ptr<emulator::Emulator> running;
  try {
    running = std::make_unique<emulator::Emulator>(settings);
    for (auto& f : faults) running->addFault(std::move(f));
    running->start();
  } catch (const std::exception& e) {
    std::cerr << "vok: serve: " << e.what() << "\n";
    return kExitFailure;
  }
  emulator::Emulator& server = *running;
  announce(options, settings, server, credentials);
  Waiter never;
  never.wait();
  server.stop();
  std::cout << "vok serve: stopped" << std::endl;
  return kExitOk;
}

}  // namespace vok::tools
