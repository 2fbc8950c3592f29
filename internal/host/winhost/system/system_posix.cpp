// Stand-ins of the system's tools, shutdown and secure attention. Nothing here can restart this
// machine: tools come only from BRINDLEMARK_SYSTEM32 (by default a folder that holds none), and a
// shutdown request is only recorded, as one JSON line in the file named by
// BRINDLEMARK_SHUTDOWN_FILE (without it the request fails).
//
// The secure-attention call switches the virtual desktop's input desktop to the secure one through
// a hook that the desktop side installs, and counts the calls; BRINDLEMARK_SAS_MISSING=1 makes the
// lookup fail as on a system without the library.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/host/winhost/system/sas_hook.h"
#include "internal/host/winhost/system/system.h"
#include "internal/protocol/json_write.h"

extern char** environ;

namespace winhost {

namespace {
// A folder that holds no tools: without a configured tool folder every tool run fails to start.
constexpr char kNoTools[] = "/nonexistent/brindlemark-system32";

std::mutex sasMu;
std::function<void()> sasHook;
std::atomic<int> sasCalls{0};
}  // namespace

std::string system32(std::string_view name) {
  const char* v = std::getenv(kSystem32Env);
  std::string dir = (v != nullptr && v[0] == '/') ? std::string(v) : std::string(kNoTools);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + std::string(name);
}

ToolRun runTool(const std::string& program, const std::vector<std::string>& args) {
  ToolRun r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.status = base::Fail(std::strerror(errno));
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, program.c_str(), &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(p[1]);
  if (err != 0) {
    ::close(p[0]);
    r.status = base::Fail(fmt::format("{} starten: {}", program, std::strerror(err)));
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output is only used for error texts: keep the first 64 KiB.
    if (r.output.size() < 65536) r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) return r;
  if (WIFEXITED(ws)) {
    r.status = base::Fail(fmt::format("exit status {}", WEXITSTATUS(ws)));
  } else {
    r.status = base::Fail(fmt::format("signal: {}", WIFSIGNALED(ws) ? strsignal(WTERMSIG(ws)) : "?"));
  }
  return r;
}

base::Status initiateShutdown(const ShutdownRequest& req) {
  const char* path = std::getenv(kShutdownFileEnv);
  if (path == nullptr || path[0] != '/') return base::Fail("afsluiten is op deze pc niet mogelijk");
  std::string line = "{\"message\":";
  protocol::json::AppendQuoted(line, req.message);
  line += fmt::format(",\"delay\":{},\"force\":{},\"restart\":{},\"reason\":{}}}\n", req.delaySeconds,
                      req.forceAppsClosed, req.restart, req.reason);
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("afsluiten: {}", std::strerror(errno)));
  ssize_t n = ::write(fd, line.data(), line.size());
  int werr = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return base::Fail(fmt::format("afsluiten: {}", std::strerror(werr)));
  return {};
}

base::Status lookupSAS() {
  const char* missing = std::getenv("BRINDLEMARK_SAS_MISSING");
  if (missing != nullptr && std::string_view(missing) == "1") {
    return base::Fail("SendSAS niet gevonden in sas.dll");
  }
  return {};
}

void sendSASNow(bool) {
  sasCalls.fetch_add(1);
  std::function<void()> hook;
  {
    std::lock_guard g(sasMu);
    hook = sasHook;
  }
  if (hook) hook();
}

void SetSASHook(std::function<void()> hook) {
  std::lock_guard g(sasMu);
  sasHook = std::move(hook);
}

int SASCalls() { return sasCalls.load(); }

}  // namespace winhost
