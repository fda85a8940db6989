// vok stat BUCKET/KEY: the object's metadata (a HEAD request) as a table, or
// as JSON for scripts.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <vector>

#include "Commands.h"
#include "ErrorText.h"
#include "Interrupts.h"
#include "ObjectPath.h"
#include "ProgressMeter.h"
#include "Session.h"
#include "TerminalText.h"
#include "Transfers.h"
#include "vok/VOKBucket.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKMeta.h"
#include "vok/VOKThreadSafety.h"

namespace vok::tools {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7F become where char is signed.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A header the reply lacks leaves its field out instead of writing null, so scripts must test for
// presence. "size" is a number, taken from Content-Length only if that parses; the other named
// fields are strings.
nlohmann::json toJson(const ObjectPath& path, const VOKStringMap& headers,
                      const std::string& metaPrefix) {
  nlohmann::json out;
  out["bucket"] = path.bucket;
  out["key"] = path.key;
  if (const auto size = contentLength(headers)) out["size"] = *size;
  const std::pair<const char*, const char*> named[] = {{"contentType", "content-type"},
                                                       {"etag", "etag"},
                                                       {"lastModified", "last-modified"},
                                                       {"requestId", "x-vok-request-id"}};
  for (const auto& [field, header] : named) {
    if (const auto value = headerValue(headers, header)) out[field] = *value;
  }
  // Starting from object() makes an object without user metadata print "meta": {}; a
  // default-constructed json would print null.
  nlohmann::json meta = nlohmann::json::object();
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [name, value] : headers) {
    all[name] = value;
    // rfind(metaPrefix, 0) == 0 tests for a prefix at position 0 only. The name is lowered for the
    // comparison but cut from the original, so "X-Vok-Meta-Color" yields "Color". This relies on
    // metaPrefix being lower case, as Session sets it.
    if (lower(name).rfind(metaPrefix, 0) == 0) meta[name.substr(metaPrefix.size())] = value;
  }
  out["meta"] = meta;
  out["headers"] = all;
  return out;
}

// Collects all rows before printing any, because the column width depends on the longest label.
// Known fields and user metadata form the first block, the remaining headers a second one.
void printTable(const ObjectPath& path, const VOKStringMap& headers,
                const std::string& metaPrefix) {
  std::vector<std::pair<std::string, std::string>> rows = {{"Bucket", path.bucket},
                                                           {"Key", path.key}};
  if (const auto size = contentLength(headers)) {
    // The exact byte count is always shown; from 1024 up a rounded form follows in brackets, since
    // below that it would add nothing.
    rows.emplace_back(
        "Size",
        std::to_string(*size) + " bytes" +
            (*size >= 1024 ? " (" + humanBytes(static_cast<double>(*size)) + ")" : std::string()));
  }
  const std::pair<const char*, const char*> named[] = {
      {"Content-Type", "content-type"}, {"ETag", "etag"}, {"Last-Modified", "last-modified"}};
  for (const auto& [label, header] : named) {
    if (const auto value = headerValue(headers, header)) rows.emplace_back(label, *value);
  }
  for (const auto& [name, value] : headers) {
    if (lower(name).rfind(metaPrefix, 0) == 0) {
      rows.emplace_back("Meta " + name.substr(metaPrefix.size()), value);
    }
  }
  std::vector<std::pair<std::string, std::string>> rest;
  for (const auto& [name, value] : headers) {
    // This list has to match the headers given rows above: a header added there but not here would
    // be printed twice.
    const std::string l = lower(name);
    if (l == "content-length" || l == "content-type" || l == "etag" || l == "last-modified" ||
        l.rfind(metaPrefix, 0) == 0) {
      continue;
    }
    rest.emplace_back(name, value);
  }
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  // Both blocks share one width so that their values line up. With "Last-Modified" (13) as the
  // longest label, "Key" is followed by 13 - 3 + 2 = 12 spaces and its value starts at column 15,
  // counted from 0. As width is the maximum, the unsigned subtraction cannot wrap.
  for (const auto& row : rest) width = std::max(width, row.first.size());
  for (const auto& [label, value] : rows) {
    std::cout << printable(label) << std::string(width - label.size() + 2, ' ') << printable(value)
              << "\n";
  }
  if (!rest.empty()) {
    std::cout << "\n";
    for (const auto& [name, value] : rest) {
      std::cout << printable(name) << std::string(width - name.size() + 2, ' ') << printable(value)
                << "\n";
    }
  }
}

// A HEAD reply has no body, so its error names only the status. A GET of
// the object's first byte, sent only after the HEAD failed, fetches the
// service's error document with the code ("NoSuchKey", "NoSuchBucket",
// "SignatureDoesNotMatch"); when it does not fail the same way, the HEAD's
// error stands.
VOKErrorPtr withServiceCode(const std::shared_ptr<VOKBucket>& bucket, const std::string& key,
                            VOKErrorPtr headError) {
  auto probe = VOKData::initWithBucket(bucket, key);
  probe->setRangeFrom(0, 0);
  Waiter waiter;
  VOKErrorPtr getError;
  vok::Mutex mutex;
  probe->getWithDataCallback(
      [&](VOKBufferPtr, VOKErrorPtr e) {
        {
          vok::MutexLock lock(mutex);
          getError = std::move(e);
        }
        waiter.notify();
      },
      {});
  if (!waiter.wait()) {
    probe->cancel();
    std::cerr << "vok: interrupted\n";
    leaveNow(interruptedExitCode());
  }
  vok::MutexLock lock(mutex);
  if (getError && getError->domain() == headError->domain() &&
      getError->code() == headError->code() && getError->details().count("Code") > 0) {
    return getError;
  }
  return headError;
}

}  // namespace

int runStat(const GlobalOptions& global, const StatOptions& options) {
  const ObjectPath path = parseObjectPath(options.target);
  Session session(global);
  auto bucket = session.bucket(path.bucket);
  auto meta = VOKMeta::initWithBucket(bucket, path.key);
  std::optional<VOKStringMap> headers;
  VOKErrorPtr error;
  // The lambda fills `headers` and `error` by reference, so both are read only after this call has
  // returned.
  runInterruptibly([&] { headers = meta->getMeta(error); });
  if (!headers || error) {
    // Only an error from the service itself is worth a second request; after a transport failure
    // there was no reply to ask about. The hint below is then worked out from whichever error
    // remains, and is empty if there is none.
    if (error && error->domain() == VOK_SERVICE_ERROR_DOMAIN) {
      error = withServiceCode(bucket, path.key, error);
    }
    return reportFailure("stat " + path.text(), error, error ? session.hintFor(*error) : "");
  }
  if (options.json) {
    std::cout << jsonText(toJson(path, *headers, session.metaPrefix())) << "\n";
  } else {
    printTable(path, *headers, session.metaPrefix());
  }
  return kExitOk;
}

}  // namespace vok::tools
