// The query of a request, kept apart from the key: the sub-resources the
// signature covers ("uploads", "partNumber", "uploadId") and the parameters
// it does not (a listing's prefix or marker). Each value is percent-encoded
// where it is put in, so a value holding "&", "=", "%" or "#" stays one value;
// the signed resource carries the sub-resources exactly as they are sent.
// A V4 signature covers every item, sub-resource or not.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vok::core {

class RequestQuery {
 public:
  // A sub-resource without a value ("?uploads").
  RequestQuery& subResource(std::string name);
  // A sub-resource with a value ("uploadId=ID"), the value encoded.
  RequestQuery& subResource(std::string name, const std::string& value);
  // A parameter outside the signature, the value encoded.
  RequestQuery& parameter(std::string name, const std::string& value);
  // A query text as a caller wrote it ("uploads", "partNumber=1&uploadId=X"),
  // sent and signed as it is.
  static RequestQuery verbatim(std::string text);

  bool empty() const { return items_.empty(); }
  // "" or "?" and the items in the order added, joined by "&".
  std::string text() const;
  // "" or "?" and the sub-resources alone, in the order added.
  std::string signedText() const;

  // A value as it goes into a query: unreserved characters stay, every other
  // byte (a blank included) becomes "%XX".
  static std::string encodeValue(const std::string& value);

 private:
  struct Item {
    std::string text;  // "name" or "name=encoded value"
    bool signedItem = true;
  };
  std::vector<Item> items_;
};

}  // namespace vok::core
