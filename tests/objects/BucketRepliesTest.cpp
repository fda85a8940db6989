// The documents of the bucket calls and copies: what a batch delete and a
// bucket made outside us-east-1 send, and what their replies are read as.
// A reply is read whole or not at all; a copy answered 200 with an Error
// document is a failure.
#include <gtest/gtest.h>

#include "files/CopyReply.h"
#include "objects/BucketBodies.h"
#include "objects/ListingReply.h"
#include "vok/VOKConstants.h"

namespace {

using namespace vok::objects;

VOKBufferPtr body(const std::string& text) { return VOKBuffer::make(text); }

TEST(BucketBodies, DeleteDocumentEscapesEveryKeyAndSaysQuietOnlyWhenAsked) {
  const std::string quiet = deleteObjectsBody({"a&b", "<x>\"", "tab\there\r\n"}, true);
  EXPECT_NE(quiet.find("<Quiet>true</Quiet>"), std::string::npos);
  EXPECT_NE(quiet.find("<Object><Key>a&amp;b</Key></Object>"), std::string::npos);
  EXPECT_NE(quiet.find("<Key>&lt;x&gt;&quot;</Key>"), std::string::npos);
  // XML would read a raw carriage return as a line feed and a raw tab in
  // an attribute as a blank: as references they stay what they were.
  EXPECT_NE(quiet.find("<Key>tab&#9;here&#13;&#10;</Key>"), std::string::npos);
  EXPECT_EQ(deleteObjectsBody({"k"}, false).find("Quiet"), std::string::npos);
}

TEST(BucketBodies, KeysThatXmlCannotCarry) {
  const struct Case {
    std::string key;
    bool carried;
  } cases[] = {{"plain/key.txt", true},
               {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", true},
               {"tab\tand\nbreaks\r", true},
               {std::string("ctl\x01", 4), false},
               {std::string("nul\0", 4), false},
               {"\xC3", false},       // a sequence cut short
               {"\xFF\xFE", false},   // no UTF-8 at all
               {"\xC0\xAF", false}};  // an overlong form
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(xmlCanCarry(c.key), c.carried);
  }
}

TEST(BucketBodies, RegionOutsideUsEast1IsNamedAsTheLocationConstraint) {
  EXPECT_EQ(createBucketBody("us-east-1"), "");
  EXPECT_EQ(createBucketBody(""), "");
  const std::string body = createBucketBody("eu-west-1");
  EXPECT_NE(body.find("<CreateBucketConfiguration"), std::string::npos);
  EXPECT_NE(body.find("<LocationConstraint>eu-west-1</LocationConstraint>"), std::string::npos);
}

TEST(BucketReplies, DeleteResultNamesDeletedAndFailedKeys) {
  VOKErrorPtr error;
  const auto result = readDeleteResult(
      body("<?xml version=\"1.0\"?><DeleteResult xmlns=\"http://s3.amazonaws.com/doc/"
           "2006-03-01/\"><Deleted><Key>a&amp;b</Key></Deleted><Error><Key>locked</Key>"
           "<Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>"),
      error);
  ASSERT_TRUE(result) << error->description();
  EXPECT_EQ(result->deleted, std::vector<std::string>{"a&b"});
  ASSERT_EQ(result->failed.size(), 1u);
  EXPECT_EQ(result->failed[0].key, "locked");
  EXPECT_EQ(result->failed[0].code, "AccessDenied");
  EXPECT_EQ(result->failed[0].message, "Access Denied");
}

TEST(BucketReplies, BucketListNamesEachBucketWithItsDate) {
  VOKErrorPtr error;
  const auto buckets = readBucketListing(
      body("<ListAllMyBucketsResult><Owner><ID>o</ID></Owner><Buckets><Bucket><Name>one</Name>"
           "<CreationDate>2027-01-01T00:00:00.000Z</CreationDate></Bucket><Bucket><Name>two"
           "</Name></Bucket></Buckets></ListAllMyBucketsResult>"),
      error);
  ASSERT_TRUE(buckets) << error->description();
  ASSERT_EQ(buckets->size(), 2u);
  EXPECT_EQ((*buckets)[0].name, "one");
  EXPECT_EQ((*buckets)[0].creationDate, "2027-01-01T00:00:00.000Z");
  EXPECT_EQ((*buckets)[1].name, "two");
}

TEST(BucketReplies, RepliesThatAreNotTheDocumentAskedForFailWhole) {
  const std::string cases[] = {
      "",
      "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>",
      "<DeleteResult><Deleted><Key>a</Key></Deleted>",                          // cut short
      "<DeleteResult><Error><Code>AccessDenied</Code></Error></DeleteResult>",  // no Key
      "<ListAllMyBucketsResult><Buckets><Bucket></Bucket></Buckets></ListAllMyBucketsResult>",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    VOKErrorPtr deleteError;
    VOKErrorPtr listError;
    EXPECT_FALSE(readDeleteResult(body(text), deleteError));
    EXPECT_FALSE(readBucketListing(body(text), listError));
    for (const VOKErrorPtr& error : {deleteError, listError}) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
      EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BAD_REPLY);
    }
  }
}

TEST(CopyReply, TheETagOfTheResultAskedForAndAnErrorDocumentUnder200IsAFailure) {
  VOKErrorPtr error;
  EXPECT_EQ(vok::files::readCopyETag(body("<CopyObjectResult><LastModified>x</LastModified>"
                                          "<ETag>&quot;abc&quot;</ETag></CopyObjectResult>"),
                                     "CopyObjectResult", error),
            "\"abc\"");
  EXPECT_EQ(error, nullptr);

  EXPECT_FALSE(vok::files::readCopyETag(
      body("<Error><Code>InternalError</Code><Message>We encountered an internal error."
           "</Message></Error>"),
      "CopyObjectResult", error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), VOK_SERVICE_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), 200);
  EXPECT_NE(error->description().find("InternalError"), std::string::npos);

  for (const std::string text : {"", "<CopyPartResult><ETag>e</ETag></CopyPartResult>",
                                 "<CopyObjectResult></CopyObjectResult>"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(vok::files::readCopyETag(body(text), "CopyObjectResult", error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BAD_REPLY);
  }
}

}  // namespace
