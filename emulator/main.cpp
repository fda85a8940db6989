// vok-emulator: the local service emulator as a program.
#include <malloc.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "emulator/Emulator.h"
#include "emulator/FaultRule.h"

namespace {

// A signal handler may portably write this type; volatile makes the loop in main read it afresh on
// each pass.
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char** argv) {
  using vok::emulator::BucketAccess;
  vok::emulator::EmulatorOptions options;
  CLI::App app{"Local emulator of the object storage service."};
  std::string accessKeyId, secretFile, defaultAccess = "public-read-write";
  std::vector<std::string> buckets;
  std::string dataDir;
  std::string signature = "any";
  bool noAutoCreate = false, autoCreate = false;
  std::string profile = "vok";
  app.add_option("--bind", options.bindAddress, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port; 0 picks a free one and prints it")
      ->capture_default_str();
  app.add_option("--endpoint-host", options.endpointHost,
                 "Host name of the endpoint: BUCKET.HOST/KEY or HOST/BUCKET/KEY")
      ->capture_default_str();
  app.add_option("--data-dir", dataDir,
                 "Keep objects and open multipart uploads in this directory across restarts");
  app.add_option("--access-key-id", accessKeyId,
                 "Access key id; with a secret, requests are authenticated");
  app.add_option("--secret-file", secretFile,
                 "File holding the secret access key (else $VOK_SECRET_ACCESS_KEY)");
  app.add_option("--signature", signature,
                 "Signing schemes accepted: v2 (the six-string form), v4 (Signature V4) or any; "
                 "the other gets 400 InvalidRequest")
      ->capture_default_str();
  app.add_option("--region", options.region, "Region that Signature V4 scopes must name")
      ->capture_default_str();
  app.add_option("--bucket", buckets, "NAME=private|public-read|public-read-write (repeatable)");
  app.add_option("--default-access", defaultAccess,
                 "Access level of buckets made on first use (under --service-profile s3 with a "
                 "key pair: of new buckets, private unless given)")
      ->capture_default_str();
  app.add_flag("--no-auto-create", noAutoCreate, "Only configured buckets exist");
  app.add_option("--service-profile", profile,
                 "Names spoken: vok (x-vok- headers) or s3 (S3's headers, bucket calls, "
                 "checksums; buckets made by CreateBucket)")
      ->capture_default_str();
  app.add_flag("--auto-create-buckets", autoCreate,
               "With --service-profile s3: make buckets on first use too");
  app.add_option("--min-part-size", options.minPartSize,
                 "With --service-profile s3: bytes of the smallest part but the last")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-body-bytes", options.maxBodyBytes, "Largest request body accepted")
      ->capture_default_str();
  std::vector<std::string> faultRules;
  app.add_option("--fault", faultRules,
                 "Inject a fault (repeatable): e.g. status=503,code=SlowDown,count=100,every=2 "
                 "or reset-after=1048576,method=GET; emulator/FaultRule.h lists the names");
  app.add_option("--max-memory", options.maxMemoryBytes,
                 "Without --data-dir: most bytes of bodies kept in memory (0: no limit); a "
                 "write beyond it gets 503 SlowDown")
      ->capture_default_str();
  app.add_option("--max-connections", options.maxConnections,
                 "Connections served at once; more displace idle or stalled ones or get a 503")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  double headSeconds = options.headTimeout.count() / 1000.0;
  double keepAliveSeconds = options.keepAliveTimeout.count() / 1000.0;
  app.add_option("--head-timeout", headSeconds,
                 "Seconds a connection has for each request line and head")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--keep-alive-timeout", keepAliveSeconds,
                 "Seconds a connection may wait between requests")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  std::string tlsCert, tlsKey;
  app.add_option("--tls-cert", tlsCert, "PEM certificate chain; with --tls-key, serve TLS")
      ->check(CLI::ExistingFile);
  app.add_option("--tls-key", tlsKey, "PEM private key of --tls-cert")->check(CLI::ExistingFile);
  app.add_flag("--verbose", options.verbose, "Log each request on stderr");
  CLI11_PARSE(app, argc, argv);
  options.headTimeout = std::chrono::milliseconds(static_cast<long long>(headSeconds * 1000));
  options.keepAliveTimeout =
      std::chrono::milliseconds(static_cast<long long>(keepAliveSeconds * 1000));

  if (tlsCert.empty() != tlsKey.empty()) {
    std::cerr << "vok-emulator: TLS needs both --tls-cert and --tls-key\n";
    return 2;
  }
  if (!tlsCert.empty()) {
    options.tlsCertFile = tlsCert;
    options.tlsKeyFile = tlsKey;
  }
  if (!dataDir.empty()) options.dataDir = dataDir;
  const auto chosenProfile = vok::emulator::parseServiceProfile(profile);
  if (!chosenProfile) {
    std::cerr << "vok-emulator: --service-profile wants vok or s3\n";
    return 2;
  }
  options.profile = *chosenProfile;
  if (noAutoCreate && autoCreate) {
    std::cerr << "vok-emulator: --no-auto-create and --auto-create-buckets contradict\n";
    return 2;
  }
  options.createBucketsOnFirstUse =
      options.profile == vok::emulator::ServiceProfile::S3 ? autoCreate : !noAutoCreate;
  const auto check = vok::emulator::parseSignatureCheck(signature);
  if (!check) {
    std::cerr << "vok-emulator: --signature wants v2, v4 or any\n";
    return 2;
  }
  options.signatures = *check;
  if (options.region.empty()) {
    std::cerr << "vok-emulator: --region must not be empty\n";
    return 2;
  }
  const auto level = vok::emulator::parseBucketAccess(defaultAccess);
  if (!level) {
    std::cerr << "vok-emulator: unknown access level " << defaultAccess << "\n";
    return 2;
  }
  options.defaultAccess = *level;
  for (const auto& b : buckets) {
    const auto eq = b.find('=');
    const auto access =
        eq == std::string::npos ? std::nullopt : vok::emulator::parseBucketAccess(b.substr(eq + 1));
    if (eq == 0 || !access) {
      std::cerr << "vok-emulator: --bucket wants NAME=private|public-read|public-read-write\n";
      return 2;
    }
    options.buckets[b.substr(0, eq)] = *access;
  }
  // The secret never comes from a flag: flags show in process lists.
  std::string secret;
  if (!secretFile.empty()) {
    std::ifstream in(secretFile);
    if (!in) {
      std::cerr << "vok-emulator: cannot read the secret file\n";
      return 2;
    }
    std::getline(in, secret);
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ')) secret.pop_back();
  } else if (const char* env = std::getenv("VOK_SECRET_ACCESS_KEY")) {
    secret = env;
  }
  if (!accessKeyId.empty() != !secret.empty()) {
    std::cerr << "vok-emulator: authentication needs both --access-key-id and a secret "
                 "(--secret-file or VOK_SECRET_ACCESS_KEY)\n";
    return 2;
  }
  if (!accessKeyId.empty()) {
    options.accessKeyId = accessKeyId;
    options.secretAccessKey = secret;
    // S3's buckets are private unless made otherwise; without a key pair
    // nothing could be signed, so they stay open then.
    if (options.profile == vok::emulator::ServiceProfile::S3 &&
        app.count("--default-access") == 0) {
      options.defaultAccess = BucketAccess::Private;
    }
  }

  // glibc gives each new thread an arena of its own, 64 MiB of address space
  // apiece; a few shared ones serve connection threads as well and leave
  // room under an address-space limit.
  mallopt(M_ARENA_MAX, 4);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<vok::emulator::Fault> faults;
    for (const auto& rule : faultRules) {
      try {
        for (auto& f : vok::emulator::parseFaultRule(rule)) faults.push_back(std::move(f));
      } catch (const std::invalid_argument& e) {
        std::cerr << "vok-emulator: " << e.what() << "\n";
        return 2;
      }
    }
    vok::emulator::Emulator emulator(options);
    for (auto& f : faults) emulator.addFault(std::move(f));
    emulator.start();
    std::cout << "listening on " << options.bindAddress << ":" << emulator.port()
              << (options.tlsCertFile ? " (TLS)" : "") << std::endl;
    while (!gStop) {
      struct timespec ts {
        0, 100 * 1000 * 1000
      };
      nanosleep(&ts, nullptr);
    }
    emulator.stop();
  } catch (const std::exception& e) {
    std::cerr << "vok-emulator: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
