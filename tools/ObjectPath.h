// "BUCKET/KEY" on the command line, also written "s3://BUCKET/KEY".
#pragma once

#include <string>

namespace vok::tools {

struct ObjectPath {
  std::string bucket;
  std::string key;

  std::string text() const { return bucket + "/" + key; }
};

// `text` without a leading "s3://".
std::string withoutScheme(const std::string& text);

// Splits at the first "/". Any key but an empty one names an object: the
// library encodes what a URL would misread ("?", "#", "%", blanks). An
// empty bucket name or key is a UsageError.
ObjectPath parseObjectPath(const std::string& text);

// The target of an upload: BUCKET/KEY as above, or BUCKET/ or
// BUCKET/PREFIX/ with `fileName` appended (a UsageError when there is no
// file name, as for standard input).
ObjectPath parseObjectTarget(const std::string& text, const std::string& fileName);

// BUCKET, BUCKET/ or BUCKET/PREFIX: a bucket and a key prefix, maybe empty.
ObjectPath parseObjectPrefix(const std::string& text);

}  // namespace vok::tools
