// Listing replies read whole or not at all: a page is only what a complete
// document of the expected kind says, keys URL-decoded.
#include <gtest/gtest.h>

#include "objects/ListingReply.h"
#include "vok/VOKConstants.h"

namespace {

using vok::objects::decodeListedText;
using vok::objects::readObjectListing;
using vok::objects::readUploadListing;

// Hands XML text straight to the two listing readers, with no request or emulator between. A
// reader gives either a page or nothing plus an error, so good documents are checked field by
// field and bad ones for the missing page and the error. The decoder for listed names is also
// tested by itself, because a name that it refuses makes the whole page fail.
VOKBufferPtr body(const std::string& text) { return VOKBuffer::make(text); }

// Elements that the page has no field for, such as Name and Owner, must not disturb the reading,
// and the second entry shows that an ETag and a date may be absent.
TEST(ListingReply, AnObjectPageWithEntriesAndPrefixes) {
  VOKErrorPtr error;
  const auto page = readObjectListing(
      body("<?xml version=\"1.0\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/"
           "2006-03-01/\"><Name>b</Name><IsTruncated>true</IsTruncated>"
           "<NextContinuationToken>tok+/=</NextContinuationToken>"
           "<Contents><Key>my+photo%20%C3%A9%2B.jpg</Key><LastModified>2026-12-25T07:00:00.000Z"
           "</LastModified><ETag>&quot;abc&quot;</ETag><Size>12</Size><Owner><ID>x</ID></Owner>"
           "</Contents><Contents><Key>a%0Ab</Key><Size>0</Size></Contents>"
           "<CommonPrefixes><Prefix>dir%2F/</Prefix></CommonPrefixes></ListBucketResult>"),
      error);
  ASSERT_TRUE(page) << error->description();
  EXPECT_EQ(error, nullptr);
  ASSERT_EQ(page->entries.size(), 2u);
  // Both '+' and %20 become blanks, %C3%A9 becomes the two bytes of one letter, and %2B becomes a
  // plus sign that is not turned into a blank afterwards.
  EXPECT_EQ(page->entries[0].key, "my photo \xC3\xA9+.jpg");
  EXPECT_EQ(page->entries[0].size, 12);
  // The XML entities are resolved and the quotation marks stay part of the value.
  EXPECT_EQ(page->entries[0].etag, "\"abc\"");
  EXPECT_EQ(page->entries[0].lastModified, "2026-12-25T07:00:00.000Z");
  // A line break inside a key survives because it travels as %0A.
  EXPECT_EQ(page->entries[1].key, "a\nb");
  // Prefixes are decoded like keys: %2F gives one slash and the literal one follows it.
  EXPECT_EQ(page->commonPrefixes, std::vector<std::string>{"dir//"});
  EXPECT_TRUE(page->isTruncated);
  // A token is opaque: never decoded.
  EXPECT_EQ(page->nextContinuationToken, "tok+/=");
}

// The root has no namespace here and is still accepted. The upload id has its XML entity resolved,
// so "id&amp;1" is read as "id&1".
TEST(ListingReply, AnUploadPage) {
  VOKErrorPtr error;
  const auto page =
      readUploadListing(body("<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
                             "<Upload><Key>big%20file</Key><UploadId>id&amp;1</UploadId>"
                             "<Initiated>2026-12-25T07:00:00.000Z</Initiated></Upload>"
                             "</ListMultipartUploadsResult>"),
                        error);
  ASSERT_TRUE(page) << error->description();
  ASSERT_EQ(page->uploads.size(), 1u);
  EXPECT_EQ(page->uploads[0].key, "big file");
  EXPECT_EQ(page->uploads[0].uploadId, "id&1");
  EXPECT_EQ(page->uploads[0].initiated, "2026-12-25T07:00:00.000Z");
  EXPECT_FALSE(page->isTruncated);
}

// Each row breaks one thing, and a single broken entry must cost the whole page, as a caller could
// not tell a shortened listing from a full one.
TEST(ListingReply, WhatIsNotTheExpectedDocumentFailsWithoutAPage) {
  // A valid flag for the rows that test something else, so that they cannot fail merely for
  // lacking it.
  const std::string ok = "<IsTruncated>false</IsTruncated>";
  const struct Case {
    std::string name;
    std::string objects;  // body of an object listing
  } cases[] = {
      {"empty body", ""},
      {"not XML", "hello"},
      {"an error document", "<Error><Code>InternalError</Code></Error>"},
      {"another root", "<ListAllMyBucketsResult>" + ok + "</ListAllMyBucketsResult>"},
      {"cut off", "<ListBucketResult>" + ok + "<Contents><Key>a</Key>"},
      {"no IsTruncated", "<ListBucketResult><Contents><Key>a</Key></Contents></ListBucketResult>"},
      {"odd IsTruncated", "<ListBucketResult><IsTruncated>yes</IsTruncated></ListBucketResult>"},
      {"truncated without a token",
       "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"},
      {"entry without a key",
       "<ListBucketResult>" + ok + "<Contents><Size>1</Size></Contents></ListBucketResult>"},
      {"size not a number",
       "<ListBucketResult>" + ok +
           "<Contents><Key>a</Key><Size>1k</Size></Contents></ListBucketResult>"},
      {"negative size", "<ListBucketResult>" + ok +
                            "<Contents><Key>a</Key><Size>-1</Size></Contents></ListBucketResult>"},
      {"bad escape",
       "<ListBucketResult>" + ok + "<Contents><Key>a%G1</Key></Contents></ListBucketResult>"},
      {"escape cut short",
       "<ListBucketResult>" + ok + "<Contents><Key>a%4</Key></Contents></ListBucketResult>"},
      {"two documents", "<ListBucketResult>" + ok + "</ListBucketResult><ListBucketResult/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared anew for each row, so an error left from the row before cannot satisfy the check.
    VOKErrorPtr error;
    EXPECT_FALSE(readObjectListing(body(c.objects), error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
    EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BAD_REPLY);
    EXPECT_FALSE(error->details().at(ERROR_MESSAGE).empty());
  }
  VOKErrorPtr error;
  // Truncated but without markers for the next page: the walk could not go on, so the page is
  // refused.
  EXPECT_FALSE(readUploadListing(body("<ListMultipartUploadsResult><IsTruncated>true</IsTruncated>"
                                      "</ListMultipartUploadsResult>"),
                                 error));
  EXPECT_NE(error, nullptr);
  // An upload without its id could not be aborted, so the entry makes the page fail.
  EXPECT_FALSE(readUploadListing(
      body("<ListMultipartUploadsResult><IsTruncated>false</IsTruncated><Upload><Key>k</Key>"
           "</Upload></ListMultipartUploadsResult>"),
      error));
  EXPECT_NE(error, nullptr);
}

// Decoding is a single pass, and failure is a missing value rather than an empty string, since ""
// is itself a valid result.
TEST(ListingReply, DecodingUndoesTheURLEncodingOfNames) {
  EXPECT_EQ(decodeListedText("a%2Bb+c%25"), "a+b c%");
  // The length is given because the text begins with a zero byte, at which a plain literal would
  // end. Hex digits count in lower case too.
  EXPECT_EQ(decodeListedText("%00%ff"), std::string("\0\xff", 2));
  EXPECT_EQ(decodeListedText(""), "");
  EXPECT_EQ(decodeListedText("%"), std::nullopt);
  EXPECT_EQ(decodeListedText("%a"), std::nullopt);
  EXPECT_EQ(decodeListedText("%zz"), std::nullopt);
}

}  // namespace
