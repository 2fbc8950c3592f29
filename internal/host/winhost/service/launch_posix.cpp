// The helper launch on this platform: fork and exec of the own program with three close-on-exec
// pipes whose child ends are moved into place in the child, the process held by a pidfd, and a job
// made of the helpers' process groups.
//
// The child, before exec: its own process group, a death signal (SIGKILL) when the forking thread
// ends and a check that its parent is still the service, default signal handling with nothing
// blocked, standard input from the null device, standard output and error on the log pipe, the
// command pipe on descriptor 3 and the status pipe on 4, every other descriptor closed, and
// BRINDLEMARK_SESSION set. Unless the service's environment has C-library tunables of its own, the
// helper's allocator backs its large blocks with huge pages: an encoder's set-up writes some 50 MB of
// fresh memory at 1080p, and in 4 KiB pages most of its time went to the 13,000 page faults. Only
// async-signal-safe calls run between fork and exec; a failure there reaches the parent as a step and
// an errno through a close-on-exec pipe.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/service_env.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/service/hostplatform.h"
#include "internal/host/winhost/service/launch.h"
#include "internal/host/winhost/service/pipe_end_posix.h"
#include "internal/host/winhost/service/service.h"

extern char** environ;

namespace winhost {

namespace {

base::Error sysError(int err) { return base::Error(std::strerror(err)); }

// The C library's tunables of a helper whose service sets none: large allocations on huge pages.
constexpr char kTunablesEnv[] = "GLIBC_TUNABLES";
constexpr char kHelperTunables[] = "glibc.malloc.hugetlb=1";

// The C library's header for these lacks C linkage in C++; the calls are made directly.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// The helpers' process groups. A group is killed when the job closes, and also when its leader has
// ended but is not yet reaped: the zombie still holds the group's number, so no other group can
// have taken it.
class groupJob final : public killJob, public std::enable_shared_from_this<groupJob> {
 public:
  ~groupJob() override { close(); }
  void close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    for (pid_t pg : groups_) ::kill(-pg, SIGKILL);
    groups_.clear();
  }
  void add(pid_t pg) {
    std::lock_guard g(mu_);
    groups_.insert(pg);
    if (closed_) ::kill(-pg, SIGKILL);
  }
  // The leader has ended and is about to be reaped.
  void leave(pid_t pg) {
    std::lock_guard g(mu_);
    if (groups_.erase(pg) != 0) ::kill(-pg, SIGKILL);
  }

 private:
  std::mutex mu_;
  std::set<pid_t> groups_;
  bool closed_ = false;
};

class pidfdProcess final : public processHandle {
 public:
  pidfdProcess(pid_t pid, int pidfd, std::weak_ptr<groupJob> job) : pid_(pid), fd_(pidfd), job_(std::move(job)) {}
  ~pidfdProcess() override { ::close(fd_); }

  uint32_t pid() const override { return static_cast<uint32_t>(pid_); }
  void terminate() override { (void)pidfdSendSignal(fd_, SIGKILL); }
  int wait() override {
    siginfo_t si{};
    // Seen ended first, reaped after the rest of its group was ended.
    while (::waitid(P_PIDFD, static_cast<id_t>(fd_), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    if (auto job = job_.lock()) job->leave(pid_);
    si = {};
    while (::waitid(P_PIDFD, static_cast<id_t>(fd_), &si, WEXITED) != 0) {
      if (errno != EINTR) return -1;
    }
    if (si.si_code == CLD_EXITED) return si.si_status;
    return 128 + si.si_status;
  }

 private:
  const pid_t pid_;
  const int fd_;
  const std::weak_ptr<groupJob> job_;
};

// What the child reports through the error pipe before it execs.
struct childFailure {
  int step;  // kStepJob or kStepStart
  int err;
};
constexpr int kStepJob = 1;
constexpr int kStepStart = 2;

[[noreturn]] void childFail(int errFd, int step) {
  childFailure f{step, errno};
  (void)!::write(errFd, &f, sizeof f);
  ::_exit(127);
}

// Closes the descriptors first..last. Async-signal-safe.
int closeRange(unsigned first, unsigned last) {
  if (first > last) return 0;
  if (::close_range(first, last, 0) == 0) return 0;
  if (errno != ENOSYS) return -1;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < max && fd <= static_cast<long>(last); ++fd) ::close(static_cast<int>(fd));
  return 0;
}

// The child between fork and exec. Async-signal-safe calls only.
[[noreturn]] void child(pid_t parent, int errFd, int devnull, int cmdR, int statusW, int logW, const char* exe,
                        char* const* argv, char* const* envp) {
  if (::setpgid(0, 0) != 0) childFail(errFd, kStepJob);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(errFd, kStepJob);
  if (::getppid() != parent) {
    errno = ESRCH;
    childFail(errFd, kStepJob);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Out of the way of 0 to 4 first, so that no dup2 below overwrites a descriptor still needed. The
  // error pipe stays close-on-exec.
  const int fds[] = {devnull, logW, cmdR, statusW};
  int high[4];
  for (int i = 0; i < 4; ++i) {
    high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 5);
    if (high[i] < 0) childFail(errFd, kStepStart);
  }
  if (errFd < 5) {
    errFd = ::fcntl(errFd, F_DUPFD_CLOEXEC, 5);
    if (errFd < 0) ::_exit(127);
  }
  if (::dup2(high[0], 0) < 0 || ::dup2(high[1], 1) < 0 || ::dup2(high[1], 2) < 0 || ::dup2(high[2], 3) < 0 ||
      ::dup2(high[3], 4) < 0)
    childFail(errFd, kStepStart);
  // Everything from 5 up goes, except the error pipe, which exec closes.
  if (closeRange(5, static_cast<unsigned>(errFd) - 1) != 0 || closeRange(static_cast<unsigned>(errFd) + 1, ~0U) != 0)
    childFail(errFd, kStepStart);
  ::execve(exe, argv, envp);
  childFail(errFd, kStepStart);
}

}  // namespace

base::Result<std::shared_ptr<killJob>> newKillJob() { return std::make_shared<groupJob>(); }

base::Result<pipeEnds> pipePair(bool childReads, const std::string& serviceName, int size) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(sysError(errno));
  // Refused above the system's limit for the user (and rounded up to whole pages): the default stays.
  if (size > 0) (void)::fcntl(p[1], F_SETPIPE_SZ, size);
  pipeEnds e;
  const int childFd = childReads ? p[0] : p[1];
  const int serviceFd = childReads ? p[1] : p[0];
  e.child = std::make_unique<fdPipeEnd>(childFd, "helper");
  e.service = std::make_unique<fdPipeEnd>(serviceFd, serviceName);
  return e;
}

base::Result<std::shared_ptr<helperProc>> launchHelper(const std::string& exe, uint32_t session, killJob& job,
                                                       std::shared_ptr<Log> log, std::shared_ptr<hostPlatform> plat) {
  auto* gj = dynamic_cast<groupJob*>(&job);
  if (gj == nullptr) return base::Fail("helper in job: onbekend job-object");

  auto cmd = pipePair(true, kCmdPipeName, kCmdPipeSize);
  if (!cmd) return std::unexpected(cmd.error());
  auto status = pipePair(false, kStatusPipeName, kStatusPipeSize);
  if (!status) return std::unexpected(status.error());
  auto logp = pipePair(false, kLogPipeName);
  if (!logp) return std::unexpected(logp.error());

  // Everything the child needs is made before the fork.
  const std::string sessionVar = fmt::format("{}={}", kHelperSessionEnv, session);
  bool tunables = false;
  std::vector<std::string> envStore;
  // The service's environment, without what only the service itself may see: the helper is not the
  // service.
  const auto named = [](std::string_view v, std::string_view name) {
    return v.size() > name.size() && v.starts_with(name) && v[name.size()] == '=';
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    if (named(v, kHelperSessionEnv) || base::ServiceOnlyEnv(v)) continue;
    tunables = tunables || named(v, kTunablesEnv);
    envStore.emplace_back(v);
  }
  envStore.push_back(sessionVar);
  if (!tunables) envStore.push_back(fmt::format("{}={}", kTunablesEnv, kHelperTunables));
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string a0 = exe, a1 = "helper", a2 = "3", a3 = "4";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};

  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return base::Fail(base::Wrap(sysError(errno), "helper starten"));
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(devnull);
    return base::Fail(base::Wrap(sysError(e), "helper starten"));
  }

  auto fdOf = [](const std::unique_ptr<pipeEnd>& p) { return static_cast<fdPipeEnd&>(*p).fd(); };
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(errPipe[0]);
    child(parent, errPipe[1], devnull, fdOf(cmd->child), fdOf(status->child), fdOf(logp->child), a0.c_str(), argv,
          envp.data());
  }
  const int forkErr = errno;
  ::close(errPipe[1]);
  ::close(devnull);
  cmd->child.reset();
  status->child.reset();
  logp->child.reset();
  if (pid < 0) {
    ::close(errPipe[0]);
    return base::Fail(base::Wrap(sysError(forkErr), "helper starten"));
  }
  (void)::setpgid(pid, pid);  // also done by the child; whichever comes first
  gj->add(pid);
  const int pidfd = pidfdOpen(pid);
  const int pidfdErr = errno;
  auto proc = std::make_shared<pidfdProcess>(pid, pidfd, std::static_pointer_cast<groupJob>(gj->shared_from_this()));

  childFailure f{};
  ssize_t n;
  while ((n = ::read(errPipe[0], &f, sizeof f)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (pidfd < 0 || n > 0) {
    const int e = pidfd < 0 ? pidfdErr : f.err;
    if (pidfd < 0) {
      gj->leave(pid);  // kills the group, the child with it
      ::waitpid(pid, nullptr, 0);
    } else {
      proc->terminate();
      (void)proc->wait();
    }
    return base::Fail(base::Wrap(sysError(e), n > 0 && f.step == kStepJob ? "helper in job" : "helper starten"));
  }

  auto h = std::make_shared<helperProc>(session, proc, std::move(cmd->service), std::move(log), std::move(plat));
  if (auto st = h->start(std::move(status->service), std::move(logp->service)); !st) {
    return base::Fail(base::Wrap(st.error(), "helper starten"));
  }
  return h;
}

}  // namespace winhost
