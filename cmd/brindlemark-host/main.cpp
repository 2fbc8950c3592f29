// brindlemark-host: one program for every role of the host.
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cmd/brindlemark-host/cli.h"
#include "internal/host/winhost/service/service.h"

int main(int argc, char** argv) {
  // Started as the service: the service's dispatcher takes over for the process's whole life.
  if (winhost::startedAsService()) return winhost::RunService(winhost::handler{});
  std::vector<std::string> args(argv + 1, argv + argc);
  // Opened from a file manager, the program has no terminal on either side.
  const bool fromTerminal = ::isatty(STDIN_FILENO) != 0 || ::isatty(STDOUT_FILENO) != 0;
  return hostcmd::Run(args, hostcmd::Io{std::cout, std::cerr}, fromTerminal);
}
