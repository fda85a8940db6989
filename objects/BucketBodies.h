// The request bodies of the bucket calls: the CreateBucketConfiguration of a
// bucket made outside us-east-1 and the Delete document of a batch delete.
#pragma once

#include <string>
#include <vector>

namespace vok::objects {

// "<CreateBucketConfiguration ...><LocationConstraint>REGION</...>", or ""
// for us-east-1 (and no region), where S3 wants no body at all.
std::string createBucketBody(const std::string& region);
// "<Delete ...><Quiet>true</Quiet><Object><Key>K</Key></Object>...</Delete>",
// each key XML-escaped (also a tab, line feed and carriage return, which
// XML would otherwise turn into blanks or line feeds).
std::string deleteObjectsBody(const std::vector<std::string>& keys, bool quiet);
// Whether an XML 1.0 document can carry `key` at all: no control byte other
// than tab, line feed and carriage return.
bool xmlCanCarry(const std::string& key);

}  // namespace vok::objects
