#include "Botocore.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "TempDir.h"

namespace vok::emulator::testing {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string BotocoreReply::xml(const std::string& name) const {
  const auto open = body.find("<" + name + ">");
  if (open == std::string::npos) return {};
  const auto start = open + name.size() + 2;
  const auto close = body.find("</" + name + ">", start);
  if (close == std::string::npos) return {};
  std::string text = body.substr(start, close - start);
  static const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::strlen(entity), plain);
    }
  }
  return text;
}

std::string encodePath(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(ch);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<BotocoreReply> sendWithBotocore(const std::vector<BotocoreRequest>& requests) {
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& r : requests) {
    nlohmann::json c = {{"method", r.method},   {"url", r.url},
                        {"headers", r.headers}, {"body", r.body},
                        {"sign", r.sign},       {"access_key", r.accessKey},
                        {"secret", r.secret},   {"region", r.region},
                        {"expires", r.expires}, {"unsigned_headers", r.unsignedHeaders}};
    if (r.payload) c["payload"] = *r.payload;
    if (r.sendBody) c["send_body"] = *r.sendBody;
    cases.push_back(std::move(c));
  }
  TempDir temp;
  // The secrets go in a file only this user reads, never on a command line.
  const std::string in = temp.write("requests.json", cases.dump());
  const std::string out = (temp.path() / "replies.json").string();
  const std::string errors = (temp.path() / "stderr.txt").string();
  std::vector<std::string> args{"/usr/bin/python3", VOK_EMULATOR_TESTS_DIR "/botocore_requests.py",
                                in, out};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings{"PATH=/usr/bin:/bin", "HOME=" + temp.path().string()};
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run /usr/bin/python3: " << std::strerror(spawned);
    return {};
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "botocore_requests.py failed (python3-botocore comes with "
                     "scripts/install-deps.sh):\n"
                  << readAll(errors);
    return {};
  }
  std::vector<BotocoreReply> replies;
  for (const auto& r : nlohmann::json::parse(readAll(out))) {
    replies.push_back({r.at("status").get<long>(), r.at("body").get<std::string>(),
                       r.at("url").get<std::string>()});
  }
  if (replies.size() != requests.size()) ADD_FAILURE() << "botocore_requests.py lost replies";
  return replies;
}

}  // namespace vok::emulator::testing
