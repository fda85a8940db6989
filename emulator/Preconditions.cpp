#include "emulator/Preconditions.h"

namespace vok::emulator {

bool entityTagListHolds(std::string_view list, std::string_view etag, bool weak) {
  const auto bare = [](std::string_view t) {
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
  };
  for (std::size_t pos = 0; pos <= list.size();) {
    auto comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view tag = list.substr(pos, comma - pos);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (weak && tag.rfind("W/", 0) == 0) tag.remove_prefix(2);
    if (tag == "*" || (!tag.empty() && tag.rfind("W/", 0) != 0 && bare(tag) == bare(etag))) {
      return true;
    }
    pos = comma + 1;
  }
  return false;
}

Precondition Precondition::judge(const ServiceCall& c, std::string_view etag,
                                 SysSeconds lastModified, SysSeconds now, bool copySource) {
  const std::string prefix = copySource ? "x-amz-copy-source-" : "";
  const auto has = [&](const char* name) { return c.req.has_header(prefix + name); };
  const auto value = [&](const char* name) { return c.rawHeader(prefix + name); };
  const auto date = [&](const char* name) {
    auto d = parseHTTPDate(value(name));
    if (d && *d > now) d.reset();
    return d;
  };
  // The copy's own conditions all fail with 412; a GET's negative ones say
  // 304 Not Modified.
  const Outcome notModified = copySource ? Failed : NotModified;
  bool matchHeld = false;
  if (has("If-Match")) {
    if (!entityTagListHolds(value("If-Match"), etag, false)) return {Failed, prefix + "If-Match"};
    matchHeld = true;
  }
  if (!matchHeld && has("If-Unmodified-Since")) {
    if (const auto d = date("If-Unmodified-Since"); d && lastModified > *d) {
      return {Failed, prefix + "If-Unmodified-Since"};
    }
  }
  if (has("If-None-Match")) {
    if (entityTagListHolds(value("If-None-Match"), etag, true)) {
      return {notModified, prefix + "If-None-Match"};
    }
    return {};
  }
  if (has("If-Modified-Since")) {
    if (const auto d = date("If-Modified-Since"); d && lastModified <= *d) {
      return {notModified, prefix + "If-Modified-Since"};
    }
  }
  return {};
}

}  // namespace vok::emulator
