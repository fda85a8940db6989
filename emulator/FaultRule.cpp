#include "emulator/FaultRule.h"

#include <regex>
#include <stdexcept>

namespace vok::emulator {
namespace {

long long number(const std::string& name, const std::string& value) {
  std::size_t used = 0;
  long long n = -1;
  try {
    n = std::stoll(value, &used);
  } catch (const std::exception&) {
  }
  if (used != value.size() || n < 0) {
    throw std::invalid_argument("--fault: " + name + " wants a number, not \"" + value + "\"");
  }
  return n;
}

}  // namespace

std::vector<Fault> parseFaultRule(const std::string& rule) {
  Fault fault;
  long long every = 1;
  std::size_t start = 0;
  while (start <= rule.size()) {
    const auto end = std::min(rule.find(',', start), rule.size());
    const std::string item = rule.substr(start, end - start);
    start = end + 1;
    const auto eq = item.find('=');
    if (eq == std::string::npos)
      throw std::invalid_argument("--fault: \"" + item + "\" is no NAME=VALUE");
    const std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    if (name == "status") {
      fault.kind = FaultKind::ErrorStatus;
      fault.status = static_cast<int>(number(name, value));
      if (fault.status < 400 || fault.status > 599) {
        throw std::invalid_argument("--fault: status wants 400 to 599");
      }
    } else if (name == "code") {
      fault.errorCode = value;
    } else if (name == "reset-after") {
      fault.kind = FaultKind::ResetAfterBytes;
      fault.afterBytes = static_cast<std::uint64_t>(number(name, value));
    } else if (name == "stall") {
      fault.kind = FaultKind::Stall;
      fault.delay = std::chrono::milliseconds(number(name, value));
    } else if (name == "delay") {
      fault.kind = FaultKind::Delay;
      fault.delay = std::chrono::milliseconds(number(name, value));
    } else if (name == "method") {
      fault.method = value;
    } else if (name == "target") {
      try {
        std::regex check(value);
      } catch (const std::regex_error&) {
        throw std::invalid_argument("--fault: target is no regular expression");
      }
      fault.targetPattern = value;
    } else if (name == "skip") {
      fault.skip = static_cast<int>(number(name, value));
    } else if (name == "count") {
      fault.count = static_cast<int>(number(name, value));
    } else if (name == "every") {
      every = number(name, value);
      if (every < 1) throw std::invalid_argument("--fault: every wants 1 or more");
    } else {
      throw std::invalid_argument("--fault: unknown \"" + name + "\"");
    }
  }
  if (fault.count < 1) throw std::invalid_argument("--fault: count wants 1 or more");
  if (every == 1) return {fault};
  // One entry per hit: the table tries the first entry that matches, so
  // each later one lets every-1 requests pass before it fires.
  std::vector<Fault> out;
  const int times = fault.count;
  fault.count = 1;
  for (int i = 0; i < times; ++i) {
    out.push_back(fault);
    fault.skip = static_cast<int>(every - 1);
  }
  return out;
}

}  // namespace vok::emulator
