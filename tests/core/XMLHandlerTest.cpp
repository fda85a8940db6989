// Reading service error documents, and the error objects built from replies.
#include <gtest/gtest.h>

#include "vok/VOKConstants.h"
#include "vok/VOKTool.h"
#include "vok/VOKXMLHandler.h"

namespace {

// Reads XML error documents into maps, builds errors from HTTP replies, and converts errors to
// exceptions and back. The read helper wraps a document in a buffer and returns the parser's map,
// or nullopt when no Error element was met. The reply helper makes a response from a status and
// optional headers, without any network. For replies the status decides first whether there is an
// error at all, and the body then decides where its details come from.
std::optional<VOKStringMap> read(const std::string& document) {
  return VOKXMLHandler::init(VOKBuffer::make(document))->getDic();
}

TEST(XMLHandler, ReadsTheChildrenOfErrorWithTheirWholeText) {
  struct Case {
    const char* label;
    std::string document;
    std::optional<VOKStringMap> expected;
  };
  // Entries go into one flat map from the first Error onwards, so the nested A is stored under its
  // own name. Details holds only white space around a child and gets no entry, while the empty
  // RequestId is stored as "". The references x4E2D and 25991 (0x6587) become three UTF-8 bytes
  // each, and CDATA keeps its spaces. An element is stored once it closes, so the broken Message
  // is lost but Code remains.
  const Case cases[] = {
      {"two children",
       "<?xml version=\"1.0\"?>\n<Error>\n  <Code>NoSuchKey</Code>\n  <Message>gone</Message>\n"
       "</Error>",
       VOKStringMap{{"Code", "NoSuchKey"}, {"Message", "gone"}}},
      {"entities and line breaks stay whole",
       "<Error><Message>a&amp;b &lt;c&gt;\nline two</Message></Error>",
       VOKStringMap{{"Message", "a&b <c>\nline two"}}},
      {"character references and CDATA",
       "<Error><Key>&#x4E2D;&#25991;<![CDATA[ x<y ]]></Key></Error>",
       VOKStringMap{{"Key", "\xE4\xB8\xAD\xE6\x96\x87 x<y "}}},
      {"empty element is stored empty", "<Error><RequestId/><Code>X</Code></Error>",
       VOKStringMap{{"Code", "X"}, {"RequestId", ""}}},
      {"element with children only is not stored",
       "<Error><Details>\n <A>1</A>\n</Details></Error>", VOKStringMap{{"A", "1"}}},
      {"later entry of the same name wins", "<Error><Code>A</Code><Code>B</Code></Error>",
       VOKStringMap{{"Code", "B"}}},
      {"elements before Error are not stored",
       "<Root><Early>x</Early><Error><Code>C</Code></Error></Root>", VOKStringMap{{"Code", "C"}}},
      {"a second Error does not start a new map",
       "<R><Error><Code>1</Code></Error><Error><Other>2</Other></Error></R>",
       VOKStringMap{{"Code", "1"}, {"Other", "2"}}},
      {"parse error keeps what came before", "<Error><Code>X</Code><Message>broken",
       VOKStringMap{{"Code", "X"}}},
      {"no Error element", "<Other><Code>X</Code></Other>", std::nullopt},
      {"not XML", "Internal Server Error", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.document), c.expected) << c.label;
}

VOKHTTPResponsePtr reply(std::int64_t status,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  return std::make_shared<VOKHTTPResponse>("http://b.localhost/k", status, std::move(headers));
}

TEST(BuildErrorFromResponse, OnlyStatusesFrom400AreErrors) {
  for (std::int64_t status : {200, 204, 304, 399}) {
    // The body holds an Error element, yet the result is null: below 400 the body has no say. 399
    // and 400 mark the two sides of the limit.
    EXPECT_EQ(VOKTool::buildErrorFromResponse(reply(status), VOKBuffer::make("<Error/>")), nullptr)
        << status;
  }
  for (std::int64_t status : {400, 404, 500, 503}) {
    // An empty buffer is not the same as a null one: it counts as a body with nothing in it, so no
    // details are made up.
    auto error = VOKTool::buildErrorFromResponse(reply(status), VOKBuffer::make());
    ASSERT_NE(error, nullptr) << status;
    EXPECT_EQ(error->domain(), "vokException");
    EXPECT_EQ(error->code(), status);
    EXPECT_TRUE(error->details().empty()) << "an empty body gives no entries";
  }
}

TEST(BuildErrorFromResponse, AReplyWithoutBodyNamesItsRequest) {
  // With a null body the details come from the reply itself: the request id header, the status as
  // text and a fixed message.
  auto error =
      VOKTool::buildErrorFromResponse(reply(404, {{"X-Vok-Request-Id", "req-1"}}), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->details(),
            (VOKStringMap{{REQUEST_ID, "req-1"},
                          {ERROR_CODE, "404"},
                          {ERROR_MESSAGE, "this is a head method, no response body"}}));
  auto noId = VOKTool::buildErrorFromResponse(reply(403), nullptr);
  // Without the header the entry still exists with an empty value, so at() does not throw.
  EXPECT_EQ(noId->details().at(REQUEST_ID), "");
}

// The code travels as decimal text in the reason, 7 as "7", and is parsed on the way back; the
// domain travels as the name.
TEST(Conversions, AnErrorTurnedIntoAnExceptionAndBackKeepsDomainCodeAndDetails) {
  const VOKError error("vokException", 7, {{"Code", "X"}});
  const VOKException exception = VOKTool::buildExceptionFromError(error);
  EXPECT_EQ(exception.name(), "vokException");
  EXPECT_EQ(exception.reason(), "7");
  auto back = VOKTool::buildErrorFromException(exception);
  EXPECT_EQ(back->domain(), "vokException");
  EXPECT_EQ(back->code(), 7);
  EXPECT_EQ(back->details(), error.details());

  // A reason that is no number gives code 0 instead of a failure.
  EXPECT_EQ(VOKTool::buildErrorFromException(VOKException("n", "not a number"))->code(), 0);
  // A lone text serves as both name and reason of an exception, with details unset. An error made
  // from text takes it as its domain and has an empty details map instead.
  const VOKException fromText = VOKTool::buildExceptionWithString("illegal range");
  EXPECT_EQ(fromText.name(), "illegal range");
  EXPECT_EQ(fromText.reason(), "illegal range");
  EXPECT_FALSE(fromText.details());
  auto plain = VOKTool::buildErrorWithString("text");
  EXPECT_EQ(plain->domain(), "text");
  EXPECT_EQ(plain->code(), 0);
  EXPECT_TRUE(plain->details().empty());
}

}  // namespace
