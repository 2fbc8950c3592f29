// brindlemark-host: the program's entry point.
#include <cstdio>
#include <string_view>

#include "internal/base/build_settings.h"

namespace {

void Usage() {
  std::fputs(
      "Gebruik:\n"
      "  brindlemark-host version\n",
      stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    std::string_view cmd = argv[1];
    if (cmd == "version" || cmd == "-version" || cmd == "--version") {
      std::printf("%s\n", base::build::kVersion);
      return 0;
    }
  }
  Usage();
  return 2;
}
