#include "objects/ListingReply.h"

#include <charconv>
#include <stdexcept>
#include <vector>

#include "core/RequestTarget.h"
#include "platform/xml/VOKXMLParser.h"
#include "vok/VOKConstants.h"
#include "vok/VOKXMLParserDelegate.h"

namespace vok::objects {
namespace {

// A reply that cannot be read as the page it should be.
struct BadReply : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Gives 0 to 15, with 'a' and 'A' both 10, or -1 for any other character; decodeListedText uses
// the negative result to refuse an escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns a failed decode into BadReply, so one malformed name ends the whole read instead of
// yielding a wrong key.
std::string decoded(const std::string& text) {
  auto out = decodeListedText(text);
  if (!out) throw BadReply("a listed name is not URL-encoded: \"" + text + "\"");
  return std::move(*out);
}

// One finished element: its path below the root ("Contents/Key") and text.
struct Element {
  std::string path;
  std::string text;
};

// Collects the text of each element and hands every finished element to
// `finish`.
class Reader : public VOKXMLParserDelegate {
 public:
  explicit Reader(std::string root) : root_(std::move(root)) {}
  virtual void finish(const Element& element) = 0;
  virtual void open(const std::string& path) { (void)path; }

  void didStartElement(VOKXMLParser&, const std::string& name, const std::string&,
                       const std::string&, const VOKStringMap&) override {
    // An empty stack means this is the root, so a document of another kind is refused at its first
    // tag.
    if (stack_.empty() && name != root_) {
      throw BadReply("the reply is a " + name + ", not a " + root_);
    }
    stack_.push_back(name);
    // Drops text gathered before a child. A leaf still gets its whole text, even in several
    // pieces, while an element with children finishes with just what followed the last child.
    text_.clear();
    open(path());
  }
  void foundCharacters(VOKXMLParser&, std::string_view text) override { text_ += text; }
  void didEndElement(VOKXMLParser&, const std::string&, const std::string&,
                     const std::string&) override {
    // Must run before the pop, because path() reads the name of the closing element from the
    // stack.
    finish({path(), text_});
    text_.clear();
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
  }

  // Parses `body`; throws BadReply unless it is one whole document of `root`.
  void read(const VOKBufferPtr& body) {
    // A null body is parsed as an empty buffer; no root ever closes, so it ends as BadReply below.
    auto parser = VOKXMLParser::initWithData(body ? body : VOKBuffer::make());
    parser->setDelegate(this);
    const bool parsed = parser->parse();
    parser->setDelegate(nullptr);
    // Besides the parser's own verdict, complete_ proves that the expected root was opened and
    // closed.
    if (!parsed || !complete_) {
      throw BadReply("the reply is not a whole " + root_ + " document" +
                     (parser->parserError().empty() ? "" : ": " + parser->parserError()));
    }
  }

 private:
  // The path below the root; "" for the root itself.
  std::string path() const {
    std::string out;
    // Starts at 1 to leave out the root: a stack of ListBucketResult, Contents, Key gives
    // "Contents/Key".
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      if (i > 1) out += '/';
      out += stack_[i];
    }
    return out;
  }

  std::string root_;
  std::vector<std::string> stack_;
  std::string text_;
  bool complete_ = false;
};

// Accepts exactly "true" or "false". A missing or different value is an error, because taking it
// for false could end a walk early and lose entries.
bool truncatedFlag(const std::optional<std::string>& text) {
  if (!text) throw BadReply("the reply has no IsTruncated");
  if (*text == "true") return true;
  if (*text == "false") return false;
  throw BadReply("IsTruncated is \"" + *text + "\"");
}

class ObjectListingReader : public Reader {
 public:
  ObjectListingReader() : Reader("ListBucketResult") {}
  void open(const std::string& path) override {
    if (path == "Contents") {
      // The entry is added when its element opens, so back() in finish is the entry whose children
      // are being read.
      page.entries.emplace_back();
      hasKey_ = false;
    }
  }
  void finish(const Element& element) override {
    const std::string& path = element.path;
    const std::string& text = element.text;
    if (path == "Contents/Key") {
      page.entries.back().key = decoded(text);
      // Records that a Key was present, not what it held: an empty Key still counts.
      hasKey_ = true;
    } else if (path == "Contents/Size") {
      std::int64_t size = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
      // The whole text must be one number: "12x" stops before the end, empty or overflowing text
      // sets ec, and "-1" parses but is refused as negative.
      if (ec != std::errc() || end != text.data() + text.size() || size < 0) {
        throw BadReply("Size is \"" + text + "\"");
      }
      page.entries.back().size = size;
    } else if (path == "Contents/ETag") {
      page.entries.back().etag = text;
    } else if (path == "Contents/LastModified") {
      page.entries.back().lastModified = text;
    } else if (path == "Contents") {
      if (!hasKey_) throw BadReply("an entry of the reply has no Key");
    } else if (path == "CommonPrefixes/Prefix") {
      page.commonPrefixes.push_back(decoded(text));
    } else if (path == "IsTruncated") {
      // Kept as text and judged after the parse, so that a missing flag can be told from a false
      // one.
      truncated = text;
    } else if (path == "NextContinuationToken") {
      // Stored as received, without the URL-decoding that names get.
      page.nextContinuationToken = text;
    }
  }

  VOKListPage page;
  std::optional<std::string> truncated;

 private:
  bool hasKey_ = false;
};

class UploadListingReader : public Reader {
 public:
  UploadListingReader() : Reader("ListMultipartUploadsResult") {}
  void open(const std::string& path) override {
    if (path == "Upload") page.uploads.emplace_back();
  }
  void finish(const Element& element) override {
    const std::string& path = element.path;
    const std::string& text = element.text;
    if (path == "Upload/Key") {
      page.uploads.back().key = decoded(text);
    } else if (path == "Upload/UploadId") {
      page.uploads.back().uploadId = text;
    } else if (path == "Upload/Initiated") {
      page.uploads.back().initiated = text;
    } else if (path == "Upload") {
      const VOKUploadEntry& upload = page.uploads.back();
      // Checked at the closing tag, since Key and UploadId may come in either order. Unlike an
      // object entry, an upload with an empty Key is refused.
      if (upload.key.empty() || upload.uploadId.empty()) {
        throw BadReply("an upload of the reply has no Key or no UploadId");
      }
    } else if (path == "CommonPrefixes/Prefix") {
      page.commonPrefixes.push_back(decoded(text));
    } else if (path == "IsTruncated") {
      truncated = text;
    } else if (path == "NextKeyMarker") {
      // Decoded like the keys, whereas the upload id marker below is kept as received.
      page.nextKeyMarker = decoded(text);
    } else if (path == "NextUploadIdMarker") {
      page.nextUploadIdMarker = text;
    }
  }

  VOKUploadPage page;
  std::optional<std::string> truncated;
};

class BucketListingReader : public Reader {
 public:
  BucketListingReader() : Reader("ListAllMyBucketsResult") {}
  void open(const std::string& path) override {
    if (path == "Buckets/Bucket") buckets.emplace_back();
  }
  void finish(const Element& element) override {
    if (element.path == "Buckets/Bucket/Name") {
      buckets.back().name = element.text;
    } else if (element.path == "Buckets/Bucket/CreationDate") {
      buckets.back().creationDate = element.text;
    } else if (element.path == "Buckets/Bucket" && buckets.back().name.empty()) {
      throw BadReply("a bucket of the reply has no Name");
    }
  }

  std::vector<VOKBucketEntry> buckets;
};

class DeleteResultReader : public Reader {
 public:
  DeleteResultReader() : Reader("DeleteResult") {}
  void open(const std::string& path) override {
    if (path == "Error") result.failed.emplace_back();
    if (path == "Deleted" || path == "Error") hasKey_ = false;
  }
  void finish(const Element& element) override {
    const std::string& path = element.path;
    if (path == "Deleted/Key") {
      result.deleted.push_back(element.text);
      hasKey_ = true;
    } else if (path == "Error/Key") {
      result.failed.back().key = element.text;
      hasKey_ = true;
    } else if (path == "Error/Code") {
      result.failed.back().code = element.text;
    } else if (path == "Error/Message") {
      result.failed.back().message = element.text;
    } else if ((path == "Deleted" || path == "Error") && !hasKey_) {
      throw BadReply("an entry of the reply has no Key");
    }
  }

  VOKDeleteResult result;

 private:
  bool hasKey_ = false;
};

VOKErrorPtr badReply(const std::string& why) {
  return vok::core::makeClientError(VOK_CLIENT_ERROR_BAD_REPLY, "unreadable listing: " + why);
}

}  // namespace

std::optional<std::string> decodeListedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] != '%') {
      out.push_back(text[i]);
    } else {
      // The bounds tests make an escape cut off by the end of the text, such as "%4", fail like
      // one with a bad digit.
      const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the byte of "/".
      out.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    }
  }
  return out;
}

namespace {

// Reads a whole listing reply into a page; a truncated page must name where
// the next one starts, or a walk could never go on.
template <class Reader, class Page>
std::optional<Page> readListing(const VOKBufferPtr& body, VOKErrorPtr& error,
                                const std::string Page::*next, const char* nextName) {
  // Cleared first, so an error left from an earlier call cannot be mistaken for this one's.
  error = nullptr;
  try {
    Reader reader;
    reader.read(body);
    reader.page.isTruncated = truncatedFlag(reader.truncated);
    // `next` selects the page's own marker field: the continuation token for objects, the key
    // marker for uploads.
    if (reader.page.isTruncated && (reader.page.*next).empty()) {
      throw BadReply(std::string("a truncated page names no ") + nextName);
    }
    return std::move(reader.page);
  } catch (const std::exception& e) {
    error = badReply(e.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<VOKListPage> readObjectListing(const VOKBufferPtr& body, VOKErrorPtr& error) {
  return readListing<ObjectListingReader, VOKListPage>(
      body, error, &VOKListPage::nextContinuationToken, "NextContinuationToken");
}

std::optional<VOKUploadPage> readUploadListing(const VOKBufferPtr& body, VOKErrorPtr& error) {
  return readListing<UploadListingReader, VOKUploadPage>(body, error, &VOKUploadPage::nextKeyMarker,
                                                         "NextKeyMarker");
}

namespace {

// Reads a whole reply with `Reader` and hands out what it gathered.
template <class Reader, class Result>
std::optional<Result> readWhole(const VOKBufferPtr& body, VOKErrorPtr& error,
                                Result Reader::*gathered) {
  error = nullptr;
  try {
    Reader reader;
    reader.read(body);
    return std::move(reader.*gathered);
  } catch (const std::exception& e) {
    error = badReply(e.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<VOKBucketEntry>> readBucketListing(const VOKBufferPtr& body,
                                                             VOKErrorPtr& error) {
  return readWhole(body, error, &BucketListingReader::buckets);
}

std::optional<VOKDeleteResult> readDeleteResult(const VOKBufferPtr& body, VOKErrorPtr& error) {
  return readWhole(body, error, &DeleteResultReader::result);
}

}  // namespace vok::objects
