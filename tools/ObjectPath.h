// "BUCKET/KEY" on the command line.
#pragma once

#include <string>

namespace vok::tools {

struct ObjectPath {
  std::string bucket;
  std::string key;

  std::string text() const { return bucket + "/" + key; }
};

// Splits at the first "/". The key goes out as given, so one that would
// change the request's meaning ("?" or "#", or nothing at all) is a
// UsageError, as is an empty bucket name.
ObjectPath parseObjectPath(const std::string& text);

// The target of an upload: BUCKET/KEY as above, or BUCKET/ or
// BUCKET/PREFIX/ with `fileName` appended (a UsageError when there is no
// file name, as for standard input).
ObjectPath parseObjectTarget(const std::string& text, const std::string& fileName);

// BUCKET, BUCKET/ or BUCKET/PREFIX: a bucket and a key prefix, maybe empty.
ObjectPath parseObjectPrefix(const std::string& text);

}  // namespace vok::tools
