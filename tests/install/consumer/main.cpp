// Builds against the installed package only.
#include <cstdio>
#include <cstring>

#include <vok/vok.h>

int main() {
  std::printf("%s", reinterpret_cast<const char*>(VOK_IOS_SDKVersionString));
  return VOKTool::calMd5SumWithData("abc") == "900150983cd24fb0d6963f7d28e17f72" ? 0 : 1;
}
