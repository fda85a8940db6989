#include "emulator/BucketHandlers.h"

#include "emulator/HTTPText.h"
#include "emulator/ObjectStore.h"
#include "emulator/XmlDocuments.h"

namespace vok::emulator {
namespace {

constexpr std::uint64_t kMaxConfigurationBody = 64 * 1024;
constexpr const char* kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

}  // namespace

void BucketHandlers::list(ServiceCall& c) {
  if (!c.drainBody()) return;
  std::string doc =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult xmlns=\"") +
      kNamespace + "\"><Owner><ID>" + kOwnerId + "</ID><DisplayName>" + kOwnerName +
      "</DisplayName></Owner><Buckets>";
  for (const auto& b : buckets_.list()) {
    doc += "<Bucket><Name>" + xmlEscape(b.name) + "</Name><CreationDate>" +
           formatIsoDate(b.created) + "</CreationDate></Bucket>";
  }
  doc += "</Buckets></ListAllMyBucketsResult>";
  c.res.set_content(doc, kXmlType);
}

void BucketHandlers::create(ServiceCall& c) {
  BufferSink body(0);
  if (!c.receiveBody(&body, kMaxConfigurationBody)) return;
  std::string constraint;
  if (body.size() != 0) {
    const auto tree = parseXmlTree(body.bytes().view());
    if (!tree || tree->name != "CreateBucketConfiguration") {
      return c.sendError(400, "MalformedXML",
                         "The XML you provided was not well-formed or did not validate against "
                         "our published schema");
    }
    if (const XmlElement* e = tree->child("LocationConstraint")) constraint = e->text;
  }
  const std::string& region = options_.region;
  if (constraint == "us-east-1" || (constraint.empty() && region != "us-east-1")) {
    if (constraint.empty()) {
      return c.sendError(400, "IllegalLocationConstraintException",
                         "The unspecified location constraint is incompatible for the region "
                         "specific endpoint this request was sent to.");
    }
    return c.sendError(400, "InvalidLocationConstraint",
                       "The specified location-constraint is not valid");
  }
  if (!constraint.empty() && constraint != region) {
    return c.sendError(400, "IllegalLocationConstraintException",
                       "The " + constraint +
                           " location constraint is incompatible for the region specific "
                           "endpoint this request was sent to.");
  }
  // A canned ACL sets the bucket's level; others are not kept here.
  std::optional<BucketAccess> access;
  if (c.req.has_header("x-amz-acl")) {
    access = parseBucketAccess(c.rawHeader("x-amz-acl"));
    if (!access) {
      return c.sendError(
          400, "InvalidArgument",
          "The x-amz-acl given is not private, public-read or public-read-write.",
          {{"ArgumentName", "x-amz-acl"}, {"ArgumentValue", c.rawHeader("x-amz-acl")}});
    }
  }
  if (!buckets_.create(c.target.bucket, clock_.now(), access) && region != "us-east-1") {
    // us-east-1 answers 200 to its owner's second create, as it always has.
    return c.sendError(409, "BucketAlreadyOwnedByYou",
                       "Your previous request to create the named bucket succeeded and you "
                       "already own it.",
                       {{"BucketName", c.target.bucket}});
  }
  c.res.set_header("Location", "/" + c.target.bucket);
}

void BucketHandlers::head(ServiceCall& c) {
  if (!c.drainBody()) return;
  c.res.set_header("x-amz-bucket-region", options_.region);
}

void BucketHandlers::remove(ServiceCall& c) {
  if (!c.drainBody()) return;
  const std::string& bucket = c.target.bucket;
  if (!store_.list(bucket, "").empty() || !uploads_.list(bucket, "").empty()) {
    return c.sendError(409, "BucketNotEmpty", "The bucket you tried to delete is not empty",
                       {{"BucketName", bucket}});
  }
  buckets_.remove(bucket);
  c.res.status = 204;
}

void BucketHandlers::location(ServiceCall& c) {
  if (!c.drainBody()) return;
  // us-east-1 is the one region whose constraint is empty.
  const std::string region = options_.region == "us-east-1" ? "" : options_.region;
  c.res.set_content(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint "
                                "xmlns=\"") +
                        kNamespace + "\">" + xmlEscape(region) + "</LocationConstraint>",
                    kXmlType);
}

void BucketHandlers::versioning(ServiceCall& c) {
  if (!c.drainBody()) return;
  c.res.set_content(
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VersioningConfiguration "
                  "xmlns=\"") +
          kNamespace + "\"/>",
      kXmlType);
}

}  // namespace vok::emulator
