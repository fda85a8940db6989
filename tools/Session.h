// The shared client set up from the command line: host id, access level and
// the signer, all in place before the first bucket is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CommandLine.h"
#include "Credentials.h"
#include "vok/VOKTypes.h"

class VOKBucket;
class VOKFile;

namespace vok::tools {

class Session {
 public:
  explicit Session(const GlobalOptions& options);

  // A handle on the bucket with the session's host id, level and signer.
  std::shared_ptr<VOKBucket> bucket(const std::string& name) const;
  const Credentials& credentials() const { return credentials_; }
  const std::string& host() const { return host_; }
  std::int32_t acl() const { return acl_; }
  // Whether requests and URLs are signed with Signature Version 4.
  bool signsV4() const { return v4_; }
  // Whether the store is S3-style (--service-profile s3), with bucket calls
  // and DeleteObjects.
  bool s3() const { return s3_; }
  // "x-vok-meta-", or "x-amz-meta-" under the S3-style profile: the names
  // user metadata travels under.
  const std::string& metaPrefix() const { return metaPrefix_; }
  // The part size of resumable uploads: --part-size, else the profile's.
  std::uint64_t partSize() const { return partSize_; }
  // Gives a file handle the part size and parts in flight of the options.
  void configureUpload(VOKFile& file) const;

  // What the user can do about `error` with these settings ("add
  // --path-style", "set the credentials"), or "" when nothing is known.
  std::string hintFor(const VOKError& error) const;
  // hintFor, and for a resumable transfer that kept something for the next
  // run (`kept` names it: "the parts sent"; empty when nothing was kept),
  // whether the same command can go on from it.
  std::string transferHint(const VOKError& error, const std::string& kept) const;

 private:
  Credentials credentials_;
  std::string host_;
  std::int32_t acl_;
  bool https_;
  bool pathStyle_;
  bool v4_;
  bool s3_ = false;
  std::string region_;
  std::string regionOrigin_;
  std::string metaPrefix_;
  std::uint64_t partSize_ = 0;
  int partsInFlight_ = 1;
};

}  // namespace vok::tools
