// The streaming XML parser over expat. Events go to the delegate in document
// order, on the calling thread, before parse() returns. No external entity
// is ever loaded, and expat's limits on entity expansion stay on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vok/VOKTypes.h"
#include "vok/VOKXMLParserDelegate.h"

class VOKXMLParser {
 public:
  // Keeps `data` (shared, not copied) for parse().
  static std::shared_ptr<VOKXMLParser> initWithData(VOKBufferPtr data);
  ~VOKXMLParser();

  // Not owned: the delegate must outlive parse(); nullptr parses silently.
  void setDelegate(VOKXMLParserDelegate* delegate) { delegate_ = delegate; }
  VOKXMLParserDelegate* delegate() const { return delegate_; }

  // Parses the whole document. Returns false on a parse error; the events
  // delivered until then stand. An exception thrown by the delegate stops
  // the parse and is rethrown here, once expat is off the stack.
  bool parse();
  // What went wrong in the last parse(), empty after a successful one.
  const std::string& parserError() const { return error_; }

  VOKXMLParser(const VOKXMLParser&) = delete;
  VOKXMLParser& operator=(const VOKXMLParser&) = delete;

 private:
  explicit VOKXMLParser(VOKBufferPtr data) : data_(std::move(data)) {}
  struct Events;

  VOKBufferPtr data_;
  VOKXMLParserDelegate* delegate_ = nullptr;
  std::string error_;
};
