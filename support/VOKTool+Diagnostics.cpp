// The memory line of VOKTool, written whatever the log switch says.
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/system/ProcessMemory.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

void VOKTool::report_memory() {
  std::uint64_t bytes = 0;
  int errorNumber = 0;
  if (vok::platform::residentMemory(bytes, errorNumber)) {
    VOKLog::write("Memory in use (in bytes): " + std::to_string(bytes));
  } else {
    VOKLog::write("Error with task_info(): " + std::system_category().message(errorNumber));
  }
}
