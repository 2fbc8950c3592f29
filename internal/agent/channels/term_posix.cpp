// The local shell: bash in a pseudo terminal, spawned into a session and process group of its own whose
// controlling terminal that is.
//
// The master side is the terminal's output and, through a second descriptor, its input. The shell is
// held by a pidfd, so a signal never reaches another process that got its number. A reaper thread waits
// for the shell: once it has ended, the reaper kills what is left in its session (its jobs included)
// before reaping it, and wakes the reader, which takes what the terminal still holds and then reports
// the end of the output, also while a process outside the session keeps the terminal open. Close kills
// the shell, wakes a read or a write that waits and closes the input, and returns: a shell that does not
// die at once (one stopped under a tracer) is the reaper's, which then outlives the terminal and holds
// its place under the bound until the shell is gone. The master itself is closed only when the object
// goes, after the output pump has let go of it, so a read never lands on a reused descriptor.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/channels/term.h"
#include "internal/base/service_env.h"

extern char** environ;

namespace agent {

namespace {

constexpr const char* kShell = "/bin/bash";
constexpr std::string_view kShellName = "bash";
// What the terminal may still hold when the shell has ended (the kernel keeps well under this), taken
// before the end of the output is reported; a process outside the session that keeps printing cannot
// hold the end back longer.
constexpr size_t kAfterExit = 256 * 1024;

std::string effectiveUser() {
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_name) return "";
  return res->pw_name;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdKill(int fd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)); }

// Kills every process of the terminal's session: the shell's own group and the groups that job
// control made for its jobs. Each is held by a pidfd while its session is looked at again, so that the
// signal reaches the process that was looked at.
void killSession(pid_t sid) {
  ::kill(-sid, SIGKILL);
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end || ::getsid(static_cast<pid_t>(pid)) != sid) continue;
    const int fd = pidfdOpen(static_cast<pid_t>(pid));
    if (fd < 0) continue;
    if (::getsid(static_cast<pid_t>(pid)) == sid) (void)pidfdKill(fd);
    ::close(fd);
  }
  ::closedir(d);
}

base::Error sysError(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

void signalEvent(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// The shell's process as the terminal and its reaper share it; the reaper may outlive the terminal.
struct shellProc {
  shellProc(pid_t pid, int pidfd, int wake) : pid(pid), pidfd(pidfd), wake(wake) {}
  ~shellProc() {
    ::close(pidfd);
    ::close(wake);
  }
  shellProc(const shellProc&) = delete;
  shellProc& operator=(const shellProc&) = delete;

  // The reaper: waits for the shell's end, ends the rest of its session, reaps it and wakes the reader.
  void reap() {
    siginfo_t info{};
    int r;
    // Seen ended without being reaped, so that the number still names the session while the rest goes.
    while ((r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
    }
    if (r == 0) killSession(pid);
    info = {};
    while ((r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED)) != 0 && errno == EINTR) {
    }
    int c = 0;
    if (r == 0) c = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    {
      std::lock_guard g(mu);
      code = c;
      exited = true;
    }
    cv.notify_all();
    signalEvent(wake);
  }

  const pid_t pid;
  const int pidfd;
  const int wake;  // an eventfd, signalled for good at the shell's end and at Close
  std::mutex mu;
  std::condition_variable_any cv;
  bool exited = false;
  int code = 0;
};

class ptyTerm final : public Term {
 public:
  ptyTerm(std::shared_ptr<shellProc> proc, std::thread reaper, int master, int in)
      : proc_(std::move(proc)), reaper_(std::move(reaper)), master_(master), in_(in) {}

  ~ptyTerm() override {
    Close();
    {
      std::lock_guard g(inMu_);
      closeInput();
    }
    bool exited;
    {
      std::lock_guard g(proc_->mu);
      exited = proc_->exited;
    }
    // A shell that has not died yet is the reaper's, on its own.
    if (exited) {
      reaper_.join();
    } else {
      reaper_.detach();
    }
    ::close(master_);
  }

  void Close() override {
    std::call_once(closeOnce_, [this] {
      closing_.store(true);
      signalEvent(proc_->wake);  // a read or a write that waits ends now
      // The shell first, so that it starts nothing more; the reaper ends the rest of its session.
      (void)pidfdKill(proc_->pidfd);
      // A write that waits has the input: it closes it on its way out, so that the close never waits
      // for that thread to run.
      std::unique_lock g(inMu_, std::try_to_lock);
      if (g.owns_lock()) closeInput();
    });
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closing_.load()) return 0;
      if (afterExit_ >= kAfterExit) return 0;
      pollfd fds[2] = {{master_, POLLIN, 0}, {proc_->wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysError("terminal lezen", errno));
      }
      if (closing_.load()) return 0;
      // The shell has ended: what the terminal still holds is read without waiting, then the output ends.
      const bool ended = fds[1].revents != 0;
      ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n > 0) {
        if (ended) afterExit_ += static_cast<size_t>(n);
        return static_cast<size_t>(n);
      }
      if (n == 0 || errno == EIO) return 0;
      if (errno == EAGAIN && ended) return 0;
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(sysError("terminal lezen", errno));
    }
  }

  base::Status Resize(int cols, int rows) override {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return std::unexpected(sysError("terminalgrootte", errno));
    return {};
  }

  std::optional<int> Wait(std::stop_token st) override {
    std::unique_lock lk(proc_->mu);
    if (!proc_->cv.wait(lk, st, [&] { return proc_->exited; })) return std::nullopt;
    return proc_->code;
  }

  // Waits in poll while the terminal is full, where Close and the shell's end reach it.
  base::Status Write(std::span<const uint8_t> data) override {
    std::lock_guard g(inMu_);
    size_t off = 0;
    while (off < data.size()) {
      if (closing_.load()) closeInput();
      if (in_ < 0) return base::Fail("terminal is gesloten");
      const ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return std::unexpected(sysError("terminal schrijven", errno));
      pollfd fds[2] = {{in_, POLLOUT, 0}, {proc_->wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::unexpected(sysError("terminal schrijven", errno));
      if (fds[1].revents != 0) {
        if (closing_.load()) closeInput();
        return base::Fail("terminal is gesloten");
      }
    }
    return {};
  }

 private:
  // Under inMu_.
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  const std::shared_ptr<shellProc> proc_;
  std::thread reaper_;
  const int master_;
  std::mutex inMu_;
  int in_;
  std::once_flag closeOnce_;
  std::atomic<bool> closing_{false};
  size_t afterExit_ = 0;  // read after the shell's end; only the reader touches it
};

bool isDir(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && ::access(path, X_OK) == 0;
}

// posix_spawn's attributes and file actions, released on every path.
struct spawnSetup {
  spawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

class localStarter final : public TermStarter {
 public:
  explicit localStarter(workBound& bound) : bound_(bound) {}

  base::Result<Started> StartTerm(int cols, int rows) override {
    // The place of its reaper, which may outlive the terminal.
    auto place = bound_.take();
    if (!place) return base::Fail(workRefusal(bound_));
    const char* home = std::getenv("HOME");
    const char* dir = home && *home && isDir(home) ? home : "/bin";
    // The host's environment, without what only the service itself may see.
    std::vector<std::string> env;
    bool hasTerm = false;
    for (char** e = environ; e && *e; ++e) {
      if (base::ServiceOnlyEnv(*e)) continue;
      env.emplace_back(*e);
      if (std::strncmp(*e, "TERM=", 5) == 0) hasTerm = true;
    }
    if (!hasTerm) env.emplace_back("TERM=xterm-256color");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "bash", arg1[] = "--noprofile", arg2[] = "--norc";
    char* argv[] = {arg0, arg1, arg2, nullptr};

    // What is made from here on goes again if a later step fails.
    int master = -1, wake = -1, pidfd = -1, in = -1;
    pid_t pid = -1;
    auto fail = [&](std::string_view what, int err) -> base::Result<Started> {
      if (pid > 0) {
        // Not reaped yet: the number is still the shell's.
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      for (int fd : {in, pidfd, master, wake}) {
        if (fd >= 0) ::close(fd);
      }
      return std::unexpected(sysError(what, err));
    };
    wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return fail("eventfd", errno);
    // Both descriptors of the master share the non-blocking mode: a read and a write wait in poll, where
    // Close reaches them.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char slave[64];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, slave, sizeof slave) != 0) {
      return fail("pseudoterminal", errno);
    }
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail("terminalgrootte", errno);

    // The shell in a session of its own, whose controlling terminal is the one it opens first; default
    // signals, nothing blocked, no other descriptor of the host. Spawned without copying the host's
    // memory, and known to run (or to have failed) when posix_spawn returns.
    spawnSetup sp;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int err = posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (err == 0) err = posix_spawnattr_setsigmask(&sp.attr, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&sp.attr, &all);
    if (err == 0) err = posix_spawn_file_actions_addopen(&sp.actions, 0, slave, O_RDWR, 0);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&sp.actions, 0, 1);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&sp.actions, 0, 2);
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3);
    if (err == 0) err = posix_spawn_file_actions_addchdir_np(&sp.actions, dir);
    if (err == 0) err = ::posix_spawn(&pid, kShell, &sp.actions, &sp.attr, argv, envp.data());
    if (err != 0) {
      pid = -1;
      return fail("bash starten", err);
    }
    // The shell is ours and not reaped, so its number is still its own here.
    pidfd = pidfdOpen(pid);
    if (pidfd < 0) return fail("pidfd", errno);
    in = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
    if (in < 0) return fail("terminal", errno);
    auto proc = std::make_shared<shellProc>(pid, pidfd, wake);  // closes these two from now on
    pidfd = wake = -1;
    std::thread reaper;
    try {
      reaper = std::thread([proc, place = std::move(*place)] { proc->reap(); });
    } catch (const std::system_error& e) {
      return fail("terminal", e.code().value());
    }
    return Started{.term = std::make_shared<ptyTerm>(std::move(proc), std::move(reaper), master, in),
                   .shell = std::string(kShellName),
                   .user = effectiveUser()};
  }

 private:
  workBound& bound_;
};

}  // namespace

std::shared_ptr<TermStarter> LocalTerm(workBound& bound) { return std::make_shared<localStarter>(bound); }

}  // namespace agent
