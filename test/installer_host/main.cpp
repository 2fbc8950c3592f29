// A test build of the program for the one-click installer's end-to-end test: the program as it is,
// with two test-only settings from the environment.
//   BM_TEST_INSTALLER_SERVER  the server the installer enrols with and asks for help codes
//   BM_TEST_DRIVER            a Unix socket of the test: each process connects to it, says
//                             "hallo <pid> <uid> <first argument>" and then takes the window driver's
//                             commands, one per line, answered as "<length>\n<text>"
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/brindlemark-host/cli.h"
#include "cmd/brindlemark-host/installer.h"
#include "internal/host/winhost/install/instwin/testing/driver.h"
#include "internal/host/winhost/service/service.h"

namespace {

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void serveDriver(const std::string& path, const std::string& first) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  if (!writeAll(fd, "hallo " + std::to_string(::getpid()) + " " + std::to_string(::geteuid()) + " " + first + "\n")) {
    return;
  }
  std::string buf;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      const std::string cmd = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      const std::string answer = winhost::testing::Drive(cmd);
      if (!writeAll(fd, std::to_string(answer.size()) + "\n" + answer)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (winhost::startedAsService()) return winhost::RunService(winhost::handler{});
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* server = std::getenv("BM_TEST_INSTALLER_SERVER"); server != nullptr && *server != '\0') {
    hostcmd::installerServer() = server;
  }
  if (const char* driver = std::getenv("BM_TEST_DRIVER"); driver != nullptr && *driver != '\0') {
    std::thread(serveDriver, std::string(driver), args.empty() ? std::string("-") : args[0]).detach();
  }
  const bool fromTerminal = ::isatty(STDIN_FILENO) != 0 || ::isatty(STDOUT_FILENO) != 0;
  return hostcmd::Run(args, hostcmd::Io{std::cout, std::cerr}, fromTerminal);
}
