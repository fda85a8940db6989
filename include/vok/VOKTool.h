// Stateless class operations: request helpers, blocking execution and error
// conversions, digests, Base64, URL encoding and string helpers. Every
// operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok/VOKHTTPResponse.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

class VOKBucket;
class VOKMultipart;

class VOKTool {
 public:
  VOKTool() = delete;

  // --- request construction ---
  // The current time as an IMF-fixdate ("Tue, 22 Dec 2026 11:21:04 GMT"),
  // English names and GMT whatever the process locale.
  static std::string getGMTString();
  // Ascending byte order (case-sensitive: upper case before lower case).
  static std::vector<std::string> sortArray(const std::vector<std::string>& names);
  // Whether the bucket's access level requires this request to be signed.
  static bool isNeedAddAuthWithRequest(const VOKURLRequest& request,
                                       const std::shared_ptr<VOKBucket>& bucket);

  // --- blocking execution and errors ---
  // One blocking send. Returns the body (also of an error reply, when the
  // error slot then holds the service error) or nullptr after a transport
  // failure. `error` is cleared on entry and filled exactly when the send
  // failed (a transport failure, a refused request or an error reply).
  static VOKBufferPtr executeHttpRequest(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                                         VOKErrorPtr& error);
  // As executeHttpRequest, returning the reply's header map.
  static std::optional<VOKStringMap> executeHttpHeadRequest(const VOKURLRequest& request,
                                                            VOKHTTPResponsePtr& response,
                                                            VOKErrorPtr& error);
  // An error object for a status of 400 or more, else nullptr. A null body
  // means the reply had none (HEAD).
  static VOKErrorPtr buildErrorFromResponse(const VOKHTTPResponsePtr& response,
                                            const VOKBufferPtr& data);
  // Reads the entries of the "Error" element; nullopt when there is none.
  static void parseErrorResponseXML(const VOKBufferPtr& data, std::optional<VOKStringMap>& dic);
  // Writes the status and body whatever the log switch says.
  static void printResponseCodeData(const VOKHTTPResponsePtr& response, const VOKBufferPtr& data);
  static VOKException buildExceptionFromError(const VOKError& error);
  static VOKErrorPtr buildErrorFromException(const VOKException& exception);
  static VOKException buildExceptionWithString(const std::string& text);
  static VOKErrorPtr buildErrorWithString(const std::string& text);

  // --- ranges and URLs ---
  static bool isLegalRangeFrom(std::int64_t begin, std::int64_t end);
  // Percent-encoding for query values: unreserved characters stay, a blank
  // becomes "+", every other byte "%XX".
  static std::string urlEncode(const std::string& text);

  // --- resumable upload ---
  // Removes the kept progress (upload id and saved parts) of that upload's
  // key, path hash and modification date.
  static void clearMemory(const VOKMultipart& upload);

  // --- diagnostics ---
  // Writes the resident memory size of the process whatever the log switch says.
  static void report_memory();

  // --- digests, Base64 and strings ---
  // Hex MD5 of the string's UTF-8 bytes before the first NUL.
  static std::string calMd5SumWithData(const std::string& text);
  // Base64 MD5 of the string's UTF-8 bytes before the first NUL.
  static std::string calBase64Md5summ(const std::string& text);
  static std::string dataMD5(const std::string& text);
  // Base64 MD5 of the buffer, fed in CHUNK_SIZE pieces; "ERROR GETTING FILE
  // MD5" for a null buffer.
  static std::string largeDataMD5(const VOKBufferPtr& data);
  // Base64 MD5 of a file's content; "ERROR GETTING FILE MD5" when it cannot
  // be opened or a read fails. Reads 1 MiB at a time (the memory it holds)
  // and digests it in CHUNK_SIZE pieces.
  static std::string fileMD5(const std::string& path);
  // Base64 HMAC-SHA1 of `text` under `key` (all bytes of both).
  static std::string calBase64Sha1WithData(const std::string& text, const std::string& key);
  // Signature Version 4, for applications that sign on the device: the
  // signing key of one day ("YYYYMMDD"), region and service, derived from
  // the secret (the HMAC-SHA256 chain from "AWS4" + secret), as 64 lower-case
  // hex digits. Handing the device such a key instead of the secret limits
  // what it can sign to that day, region and service.
  static std::string deriveV4SigningKey(const std::string& secret, const std::string& day,
                                        const std::string& region, const std::string& service);
  // The V4 signature of `stringToSign` under such a key: lower-case hex of
  // its HMAC-SHA256. Empty when the key is not 64 hex digits.
  static std::string signV4WithKey(const std::string& signingKeyHex,
                                   const std::string& stringToSign);
  static std::string base64forData(const std::uint8_t* bytes, std::size_t length);
  static bool isEmptyString(const std::optional<std::string>& text);
  // Removes leading and trailing characters that belong to `characters`.
  static std::string trimString(const std::string& text, const std::string& characters);
};
