#include "Session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ErrorText.h"
#include "ProgressMeter.h"
#include "TerminalText.h"
#include "V4Signer.h"

#include "vok/VOKBucket.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKFile.h"
#include "vok/VOKLog.h"
#include "vok/VOKMultipart.h"

namespace vok::tools {

namespace {

// One write per line, so lines of concurrent transfers never mix.
void writeLine(const std::string& line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// --verbose: one readable line per request, beside the library's debug
// lines.
void printRequest(const VOKLog::Request& r) {
  char timing[32];
  std::snprintf(timing, sizeof timing, "%.3f s", r.seconds);
  writeLine("vok: " + r.method + " " + printable(r.url) + " -> " +
            (r.status != 0 ? std::to_string(r.status) : "no reply (" + printable(r.error) + ")") +
            ", sent " + humanBytes(static_cast<double>(r.bytesSent)) + ", received " +
            humanBytes(static_cast<double>(r.bytesReceived)) + ", " + timing + "\n");
}

// libcurl's codes, as the library hands them on in transport errors.
constexpr std::int64_t kUnsupportedProtocol = 1;
constexpr std::int64_t kCouldNotResolveHost = 6;
constexpr std::int64_t kWeirdServerReply = 8;
constexpr std::int64_t kSslConnectError = 35;
constexpr std::int64_t kEmptyReply = 52;
constexpr std::int64_t kReceiveError = 56;
constexpr std::int64_t kPeerCertificate = 60;

// Where the settings that decide where requests go and how they are
// signed came from; values only where they are no secret.
std::string settingsLine(const GlobalOptions& o, const Credentials& credentials) {
  return "host " + o.host + " from " + o.hostOrigin + (o.https ? ", https" : ", http") +
         (o.pathStyle ? ", path style" : "") + "; signature " + o.signature + " from " +
         o.signatureOrigin + "; region " + o.region + " from " + o.regionOrigin +
         "; credentials: " + credentials.origin;
}

// "127.0.0.1", "127.0.0.1:9000", "[::1]:9000": BUCKET.ADDRESS names no host.
bool isAddress(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  const std::string name = host.substr(0, host.find(':'));
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

Session::Session(const GlobalOptions& options)
    : credentials_(loadCredentials(options)),
      host_(options.host),
      acl_(parseAcl(options.acl)),
      https_(options.https || !options.caFile.empty()),
      pathStyle_(options.pathStyle),
      v4_(options.signature == "v4"),
      region_(options.region),
      regionOrigin_(options.regionOrigin) {
  VOKErrorPtr unknown;
  const auto profile = VOKClient::serviceProfileNamed(options.serviceProfile, unknown);
  if (!profile) {
    throw UsageError("--service-profile wants vok or s3, not \"" + options.serviceProfile + "\"");
  }
  const bool s3 = *profile == VOKServiceProfile::S3;
  s3_ = s3;
  metaPrefix_ = s3 ? "x-amz-meta-" : "x-vok-meta-";
  partSize_ = !options.partSize.empty() ? parseSize(options.partSize, "--part-size")
              : s3_                     ? kPartSizeS3
                                        : kPartSizeVok;
  if (options.partsInFlight < 1 || options.partsInFlight > VOKMultipart::kMaxPartsInFlight) {
    throw UsageError("--parts-in-flight wants 1 to " +
                     std::to_string(VOKMultipart::kMaxPartsInFlight));
  }
  partsInFlight_ = options.partsInFlight;
  VOKLog::enableLog(options.verbose);
  if (options.verbose) {
    VOKLog::setRequestSink(printRequest);
    writeLine("vok: " + printable(settingsLine(options, credentials_)) + "\n");
  }
  auto client = VOKClient::sharedInstanceManage();
  client->setGlobalDefaultBucketHostId(host_);
  client->setGlobalDefaultBucketAcl(acl_);
  client->setUseHTTPS(options.https || !options.caFile.empty());
  client->setCAFile(options.caFile);
  client->setPathStyle(options.pathStyle);
  client->setServiceProfile(*profile);
  client->setRegion(region_);
  if (!credentials_.present()) return;
  if (!v4_) {
    // A session token belongs to credentials that only V4 signatures carry.
    if (!credentials_.sessionToken.empty()) {
      throw UsageError("temporary credentials (a session token from " + options.sessionTokenOrigin +
                       ") sign only with --signature v4");
    }
    client->setGenerateToken(makeSigner(credentials_, s3));
    return;
  }
  client->setSigning(VOKSigning::V4);
  client->setAccessKeyId(credentials_.accessKeyId);
  client->setV4Signer(makeV4Signer(credentials_));
  client->setSessionToken(credentials_.sessionToken);
}

std::string Session::hintFor(const VOKError& error) const {
  if (error.domain() == VOK_SERVICE_ERROR_DOMAIN) {
    if (error.code() == 403 && !credentials_.present()) {
      return "no credentials are set: set " + keyPairSources(s3_);
    }
    const std::string code = serviceCode(error);
    // The scope of a V4 signature names the region; a store of another
    // region refuses it before it looks at the signature.
    if (v4_ && code == "AuthorizationHeaderMalformed") {
      return "check the region: " + region_ + " from " + regionOrigin_;
    }
    if (code == "RequestTimeTooSkewed") {
      return "the clock of this machine and the service's differ by more than 15 minutes";
    }
    // The origin names the key id and where the secret came from, never the secret.
    if (refusedCredentials(error)) return "check the credentials: " + credentials_.origin;
    return {};
  }
  if (error.domain() != VOK_TRANSPORT_ERROR_DOMAIN) return {};
  const std::int64_t code = error.code();
  if (!pathStyle_ && isAddress(host_) &&
      (code == kCouldNotResolveHost || code == kUnsupportedProtocol)) {
    return "the host id " + host_ +
           " is an address, which cannot take BUCKET. in front: add "
           "--path-style";
  }
  if (!https_ && (code == kEmptyReply || code == kReceiveError || code == kWeirdServerReply ||
                  code == kUnsupportedProtocol)) {
    return "if the service speaks https, add --https";
  }
  if (https_ && code == kSslConnectError) {
    return "if the service speaks plain http, leave out --https";
  }
  if (https_ && code == kPeerCertificate) {
    return "if the service's certificate comes from your own CA, give it with --ca-file";
  }
  return {};
}

std::string Session::transferHint(const VOKError& error, const std::string& kept) const {
  std::string hint = hintFor(error);
  if (kept.empty()) return hint;
  // Only what a later run can get past is worth running again for.
  std::string more;
  if (rerunCanPass(error)) {
    more = kept + " are kept: run the same command again to resume";
  } else if (refusedCredentials(error)) {
    more = kept + " are kept: with the credentials set right, the same command resumes";
  }
  if (!more.empty()) hint += (hint.empty() ? "" : "; ") + more;
  return hint;
}

// Settings are per file handle, so this has to be called on each one before its upload starts.
void Session::configureUpload(VOKFile& file) const {
  file.setPartSize(partSize_);
  file.setPartsInFlight(partsInFlight_);
}

std::shared_ptr<VOKBucket> Session::bucket(const std::string& name) const {
  return VOKBucket::initWithBucket(name);
}

}  // namespace vok::tools
