// A stand-in helper for the launch tests: started as "<path> helper <cmd fd> <status fd>", it does
// what BM_CHILD asks and reports on its standard output, which is the log pipe.
//   fds      prints its arguments, open descriptors, its status pipe's size, session, process group and
//            blocked signals
//   exit     ends at once with code 0
//   video    sends a video frame lasting BM_CHILD_DUR ns, then waits for the command pipe to end
//   type2    sends a frame of type 2, then waits
//   lines    prints a line of 4095 bytes, one of 4096, then "later"
//   echo     prints every command frame it reads, until the command pipe ends
//   stubborn ignores SIGTERM and waits (only SIGKILL ends it)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/host/ipc/frame.h"

namespace {

void waitCommands() {
  ipc::FdReader r(3);
  while (ipc::Read(r)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("BM_CHILD");
  std::string m = mode ? mode : "";
  if (m == "fds") {
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
    std::printf("args %s\n", args.c_str());
    std::string fds;
    DIR* d = opendir("/proc/self/fd");
    const int own = d ? dirfd(d) : -1;
    while (dirent* e = d ? readdir(d) : nullptr) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      fds += std::string(fds.empty() ? "" : ",") + e->d_name;
    }
    if (d) closedir(d);
    std::printf("fds %s\n", fds.c_str());
    std::printf("commandpipe %d\n", fcntl(3, F_GETPIPE_SZ));
    std::printf("statuspipe %d\n", fcntl(4, F_GETPIPE_SZ));
    const char* s = std::getenv("BRINDLEMARK_SESSION");
    std::printf("session %s\n", s ? s : "-");
    std::printf("service %s\n", std::getenv("BRINDLEMARK_SERVICE") ? "ja" : "nee");
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    std::printf("tunables %s\n", tunables ? tunables : "-");
    std::printf("pgrp %s\n", getpgrp() == getpid() ? "eigen" : "gedeeld");
    sigset_t cur;
    sigprocmask(SIG_SETMASK, nullptr, &cur);
    int blocked = 0;
    for (int sig = 1; sig < NSIG; ++sig) blocked += sigismember(&cur, sig) == 1;
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    std::printf("signals %d %s\n", blocked, sa.sa_handler == SIG_IGN ? "pipe-ignored" : "pipe-default");
    return 0;
  }
  if (m == "exit") return 0;
  if (m == "video" || m == "type2") {
    ipc::FdWriter w(4);
    if (m == "video") {
      ipc::Video v;
      v.Dur = std::strtoll(std::getenv("BM_CHILD_DUR"), nullptr, 10);
      v.Key = true;
      v.Data = {1, 2, 3};
      (void)ipc::WriteVideo(w, v);
    } else {
      const uint8_t payload[] = {'{', '}'};
      (void)ipc::Write(w, ipc::Type::Command, payload);
    }
    waitCommands();
    return 0;
  }
  if (m == "lines") {
    // As the helper does: writes after the reader has gone fail instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    std::string a(4095, 'a'), b(4096, 'b');
    std::printf("%s\n%s\nlater\n", a.c_str(), b.c_str());
    return 0;
  }
  if (m == "echo") {
    ipc::FdReader r(3);
    for (;;) {
      auto f = ipc::Read(r);
      if (!f) break;
      std::printf("frame %d %.*s\n", static_cast<int>(f->type), static_cast<int>(f->payload.size()),
                  reinterpret_cast<const char*>(f->payload.data()));
      std::fflush(stdout);
    }
    return 0;
  }
  if (m == "stubborn") {
    signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  return 2;
}
