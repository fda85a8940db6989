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
#include "vok/VOKMeta.h"

namespace vok::tools {

namespace {

const std::string kMetaPrefix = "x-vok-meta-";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<std::string> find(const VOKStringMap& headers, const std::string& name) {
  for (const auto& [field, value] : headers) {
    if (lower(field) == name) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> sizeOf(const VOKStringMap& headers) {
  const auto text = find(headers, "content-length");
  if (!text || text->empty() ||
      !std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  try {
    return std::stoull(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

nlohmann::json toJson(const ObjectPath& path, const VOKStringMap& headers) {
  nlohmann::json out;
  out["bucket"] = path.bucket;
  out["key"] = path.key;
  if (const auto size = sizeOf(headers)) out["size"] = *size;
  const std::pair<const char*, const char*> named[] = {{"contentType", "content-type"},
                                                       {"etag", "etag"},
                                                       {"lastModified", "last-modified"},
                                                       {"requestId", "x-vok-request-id"}};
  for (const auto& [field, header] : named) {
    if (const auto value = find(headers, header)) out[field] = *value;
  }
  nlohmann::json meta = nlohmann::json::object();
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [name, value] : headers) {
    all[name] = value;
    if (lower(name).rfind(kMetaPrefix, 0) == 0) meta[name.substr(kMetaPrefix.size())] = value;
  }
  out["meta"] = meta;
  out["headers"] = all;
  return out;
}

void printTable(const ObjectPath& path, const VOKStringMap& headers) {
  std::vector<std::pair<std::string, std::string>> rows = {{"Bucket", path.bucket},
                                                           {"Key", path.key}};
  if (const auto size = sizeOf(headers)) {
    rows.emplace_back(
        "Size",
        std::to_string(*size) + " bytes" +
            (*size >= 1024 ? " (" + humanBytes(static_cast<double>(*size)) + ")" : std::string()));
  }
  const std::pair<const char*, const char*> named[] = {
      {"Content-Type", "content-type"}, {"ETag", "etag"}, {"Last-Modified", "last-modified"}};
  for (const auto& [label, header] : named) {
    if (const auto value = find(headers, header)) rows.emplace_back(label, *value);
  }
  for (const auto& [name, value] : headers) {
    if (lower(name).rfind(kMetaPrefix, 0) == 0) {
      rows.emplace_back("Meta " + name.substr(kMetaPrefix.size()), value);
    }
  }
  std::vector<std::pair<std::string, std::string>> rest;
  for (const auto& [name, value] : headers) {
    const std::string l = lower(name);
    if (l == "content-length" || l == "content-type" || l == "etag" || l == "last-modified" ||
        l.rfind(kMetaPrefix, 0) == 0) {
      continue;
    }
    rest.emplace_back(name, value);
  }
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& row : rest) width = std::max(width, row.first.size());
  for (const auto& [label, value] : rows) {
    std::cout << label << std::string(width - label.size() + 2, ' ') << value << "\n";
  }
  if (!rest.empty()) {
    std::cout << "\n";
    for (const auto& [name, value] : rest) {
      std::cout << name << std::string(width - name.size() + 2, ' ') << value << "\n";
    }
  }
}

}  // namespace

int runStat(const GlobalOptions& global, const StatOptions& options) {
  const ObjectPath path = parseObjectPath(options.target);
  Session session(global);
  auto meta = VOKMeta::initWithBucket(session.bucket(path.bucket), path.key);
  std::optional<VOKStringMap> headers;
  VOKErrorPtr error;
  runInterruptibly([&] { headers = meta->getMeta(error); });
  if (!headers || error) return reportFailure("stat " + path.text(), error);
  if (options.json) {
    std::cout << toJson(path, *headers).dump(2) << "\n";
  } else {
    printTable(path, *headers);
  }
  return kExitOk;
}

}  // namespace vok::tools
