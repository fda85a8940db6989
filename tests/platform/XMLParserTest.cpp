/*
 * Feeds small documents to the XML parser and checks the events it delivers, the errors it reports
 * and the input it must refuse or cut short. Recorder turns each callback into one line of text,
 * so order and content can be compared as a list of strings. A test makes a Recorder, hands it to
 * the parser by plain pointer and reads its events once parse() is back, so the Recorder has to
 * outlive the parse.
 */
#include "platform/xml/VOKXMLParser.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Writes every event as one line: "<name a=1", "'text'", ">name".
class Recorder : public VOKXMLParserDelegate {
 public:
  std::vector<std::string> events;
  // Makes foundCharacters throw before it records anything, so the text that caused the throw does
  // not show up in events.
  bool throwOnText = false;

  void didStartElement(VOKXMLParser&, const std::string& name, const std::string&,
                       const std::string& qualified, const VOKStringMap& attributes) override {
    std::string line = "<" + name;
    for (const auto& [k, v] : attributes) line += " " + k + "=" + v;
    // Holds for documents without namespace prefixes, which is what these tests use.
    EXPECT_EQ(qualified, name);
    events.push_back(line);
  }
  void foundCharacters(VOKXMLParser&, std::string_view text) override {
    if (throwOnText) throw std::runtime_error("from the delegate");
    events.push_back("'" + std::string(text) + "'");
  }
  void didEndElement(VOKXMLParser&, const std::string& name, const std::string&,
                     const std::string&) override {
    events.push_back(">" + name);
  }

  // Joins the text lines without their quotes: 'a', '&' and 'b' give a&b, however the parser split
  // them. Every recorded line starts with a mark, so front() has a character to look at.
  std::string text() const {
    std::string all;
    for (const auto& e : events) {
      if (e.front() == '\'') all += e.substr(1, e.size() - 2);
    }
    return all;
  }
};

bool parse(const std::string& document, Recorder& recorder) {
  auto parser = VOKXMLParser::initWithData(VOKBuffer::make(document));
  parser->setDelegate(&recorder);
  return parser->parse();
}

TEST(XMLParser, DeliversEventsInDocumentOrderWithEntityTextInPieces) {
  Recorder r;
  ASSERT_TRUE(parse("<Error kind=\"x\"><Code>a&amp;b</Code><Empty/></Error>", r));
  // The text of one element may come in several pieces; together they are whole.
  const std::vector<std::string> starts{r.events.begin(), r.events.begin() + 2};
  EXPECT_EQ(starts, (std::vector<std::string>{"<Error kind=x", "<Code"}));
  EXPECT_EQ(r.text(), "a&b");
  EXPECT_GT(r.events.size(), 5u) << "expat splits at the entity";
  // Counted from the back, because the number of text pieces before these four events is not
  // fixed.
  const std::vector<std::string> tail{r.events.end() - 4, r.events.end()};
  EXPECT_EQ(tail, (std::vector<std::string>{">Code", "<Empty", ">Empty", ">Error"}));
}

TEST(XMLParser, MalformedDocumentsFailAfterDeliveringWhatCameBefore) {
  struct Case {
    const char* document;
    const char* firstEvent;
  };
  // A wrong closing tag still delivers the element opened before it; for the other two no first
  // event is expected, hence the null.
  for (const Case& c :
       {Case{"<Error><Code>x</Error>", "<Error"}, Case{"not xml", nullptr}, Case{"", nullptr}}) {
    Recorder r;
    auto parser = VOKXMLParser::initWithData(VOKBuffer::make(c.document));
    parser->setDelegate(&r);
    EXPECT_FALSE(parser->parse()) << c.document;
    EXPECT_FALSE(parser->parserError().empty()) << c.document;
    if (c.firstEvent != nullptr) {
      ASSERT_FALSE(r.events.empty());
      EXPECT_EQ(r.events.front(), c.firstEvent);
    }
  }
}

TEST(XMLParser, LoadsNoExternalEntity) {
  Recorder r;
  // The result is left unchecked on purpose: the parser may refuse the document or pass over the
  // entity, as long as no file content reaches the text.
  parse("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>[&x;]</r>", r);
  EXPECT_EQ(r.text().find("root"), std::string::npos);
}

TEST(XMLParser, StopsAnEntityExpansionBomb) {
  std::string doc = "<!DOCTYPE b [<!ENTITY a0 \"aaaaaaaaaa\">";
  // Each entity names the one before it ten times: a0 is 10 characters, a1 is 100, and a9 would be
  // 10,000,000,000. The parse must fail with less than a hundredth of that delivered.
  for (int i = 1; i < 10; ++i) {
    doc += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) doc += "&a" + std::to_string(i - 1) + ";";
    doc += "\">";
  }
  doc += "]><b>&a9;</b>";
  Recorder r;
  EXPECT_FALSE(parse(doc, r));
  EXPECT_LT(r.text().size(), 100'000'000u);
}

TEST(XMLParser, RethrowsADelegateExceptionOnceTheParseHasStopped) {
  Recorder r;
  r.throwOnText = true;
  EXPECT_THROW(parse("<a>x</a><b>y</b>", r), std::runtime_error);
  // Only the start of the first element came before the throw; neither its end nor the second
  // element is reported afterwards.
  EXPECT_EQ(r.events, (std::vector<std::string>{"<a"}));
}

}  // namespace
