// What the command line says, as plain values, and the checks of the values
// CLI11 cannot check by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TransferDefaults.h"
#include "vok/VOKRange.h"

namespace vok::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Input the command line should have refused: main prints the message with
// the command's usage text and exits with kExitUsage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings that every command shares. CLI11 puts the flags in;
// resolveSettings (SettingSources.h) fills in the rest, with where each
// came from ("--host", "VOK_HOST", "profile ceph of FILE"), so messages can
// name the place, never a secret's value.
struct GlobalOptions {
  std::string host;  // host id, "HOST" or "HOST:PORT"
  std::string hostOrigin;
  std::string acl = "private";
  bool aclGiven = false;
  std::string accessKey;
  std::string accessKeyOrigin;
  std::string secretFile;
  std::string secretFileOrigin;  // "--secret-file", "secret-file in profile NAME of FILE"
  std::string secret;  // the secret itself, from a variable or a file only its owner reads
  std::string secretOrigin;
  std::string sessionToken;  // of temporary credentials, from beside the secret
  std::string sessionTokenOrigin;
  bool verbose = false;
  bool quiet = false;                  // no status lines, errors all the same
  bool https = false;                  // https:// with verified certificates
  std::string caFile;                  // CA certificates to trust instead of the system's
  bool pathStyle = false;              // HOST/BUCKET/KEY instead of BUCKET.HOST/KEY
  std::string profile;                 // --profile
  std::string serviceProfile = "vok";  // "vok" or "s3": the store's names
  std::string signature;               // "v2" or "v4"; resolved: v4 under s3, else v2
  std::string signatureOrigin;
  std::string region;  // of V4 signatures; resolved: us-east-1 when nothing names one
  std::string regionOrigin;
  std::string partSize;                // of resumable uploads, "8MiB"; empty: the profile's
  int partsInFlight = kPartsInFlight;  // parts of a resumable upload on the wire at once
};

// What put -r, get -r and sync share.
struct TreeOptions {
  std::vector<std::string> exclude;  // patterns, as given
  std::vector<std::string> include;
  // Both in the order given, (include, pattern): filled in after parsing.
  std::vector<std::pair<bool, std::string>> filters;
  bool dryrun = false;    // say what would be done, do nothing
  bool checksum = false;  // an object sent in parts is asked for its MD5
  bool json = false;      // one JSON object per file on standard output
};

struct PutOptions {
  std::string file;
  std::string target;
  std::string contentType;
  std::vector<std::string> meta;  // NAME=VALUE
  bool resumable = false;
  bool noResumable = false;
  bool recursive = false;  // FILE is a folder, BUCKET/KEY a prefix
  int jobs = kTreeJobs;    // transfers at once, with recursive
  TreeOptions tree;
};

struct GetOptions {
  std::string source;
  std::string file;
  bool recursive = false;  // source is a prefix, file a folder
  int jobs = kTreeJobs;
  std::string range;             // "A-B" (inclusive), "A-" or "-N"
  int ranges = kDownloadRanges;  // ranges of the object fetched at once, to a file
  bool noResumable = false;      // to a file in one run, keeping nothing to resume from
  bool noVerify = false;         // no check of the whole file against the object's MD5
  TreeOptions tree;
};

struct SyncOptions {
  std::string source;        // a folder or BUCKET/PREFIX
  std::string destination;   // the same
  bool deleteExtra = false;  // what the source lacks goes from the destination
  int jobs = kTreeJobs;
  std::string contentType;
  std::vector<std::string> meta;  // NAME=VALUE
  bool noVerify = false;
  TreeOptions tree;
};

struct StatOptions {
  std::string target;
  bool json = false;
};

struct ListOptions {
  std::string target;      // BUCKET[/PREFIX]
  bool longForm = false;   // size, date and ETag too
  bool recursive = false;  // every key under the prefix, not one folder
  bool json = false;
  bool human = false;      // sizes in KiB, MiB, GiB (and the long form, and the summary)
  bool summarize = false;  // a last line: the objects and their total size
};

struct UploadsOptions {
  std::string target;  // BUCKET[/PREFIX]
  bool json = false;
};

struct AbortOptions {
  std::string target;    // BUCKET/KEY
  std::string uploadId;  // empty: every unfinished upload of the key
};

struct CopyOptions {
  std::string source;
  std::string target;
  // Either one given: the copy's metadata directive is REPLACE, and what is
  // not given is the source's.
  std::string contentType;
  std::vector<std::string> meta;  // NAME=VALUE
};

struct RemoveOptions {
  std::string target;
  bool recursive = false;  // every object under the prefix
};

struct MakeBucketOptions {
  std::string bucket;
};

struct RemoveBucketOptions {
  std::string bucket;
  bool force = false;  // its objects and unfinished uploads go first
};

struct MoveOptions {
  std::string source;
  std::string target;
};

struct UrlOptions {
  std::string target;
  std::int64_t expires = 3600;
};

struct ServeOptions {
  std::string bind = "127.0.0.1";
  int port = 9000;
  std::string dataDir;
  std::int64_t maxMemory = 0;        // bytes of bodies in memory; 0: no limit
  std::vector<std::string> buckets;  // NAME=LEVEL
  std::string tlsCert;               // serve TLS with this certificate chain (PEM) ...
  std::string tlsKey;                // ... and this private key (PEM)
  std::string endpointHost = "localhost";
  std::string signature = "any";     // the schemes the served emulator takes: v2, v4 or any
  std::string region = "us-east-1";  // the region its V4 scopes must name
  // Under --service-profile s3: buckets made on first use rather than by
  // CreateBucket alone, and the smallest part but the last ("5MiB").
  bool autoCreateBuckets = false;
  std::string minPartSize = "5MiB";
  std::vector<std::string> faults;  // --fault RULEs (emulator/FaultRule.h)
};

struct CompletionOptions {
  std::string shell;  // "bash" or "zsh"
};

// "private", "public-read", "public-read-write" (or 0, 1, 2) as the
// library's access-control value.
std::int32_t parseAcl(const std::string& text);
// NAME=VALUE with NAME made of letters, digits, "-" and "_": the name goes
// into a header name, so nothing else may reach it.
std::pair<std::string, std::string> parseMeta(const std::string& text);
// "262144", "256KiB", "8MiB", "1GiB" (also K, M, G, KB, MB, GB, all
// powers of 1024), from 1 byte to 5 GiB.
std::uint64_t parseSize(const std::string& text, const std::string& what);

// "A-B" with 0 <= A <= B (closed), "A-" (from A to the end) or "-N" with
// N >= 1 (the last N bytes), all in decimal.
VOKRange parseRange(const std::string& text);

}  // namespace vok::tools
