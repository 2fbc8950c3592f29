// The local shell: bash in a pseudo terminal (forkpty), in a session and process group of its own.
//
// The master side is the terminal's output and, through a second descriptor, its input. A read of the
// master fails with EIO once no process holds the terminal any more; when the shell exits, a watcher
// kills what is left in its session (its jobs included) so that the output comes to its end. Close kills the whole
// session, closes the input and reaps the shell; the master itself is closed only when the object goes,
// after the output pump has let go of it, so a read never lands on a reused descriptor.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/channels/term.h"

extern char** environ;

namespace agent {

namespace {

constexpr const char* kShell = "/bin/bash";
constexpr std::string_view kShellName = "bash";

std::string effectiveUser() {
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_name) return "";
  return res->pw_name;
}

// Kills every process of the terminal's session: the shell's own group and the groups that job
// control made for its jobs.
void killSession(pid_t sid) {
  ::kill(-sid, SIGKILL);
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    // After the command name in parentheses: state, parent, group, session.
    const char* p = std::strrchr(buf, ')');
    char state;
    long ppid, pgrp, session;
    if (p && std::sscanf(p + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) == 4 && session == sid)
      ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::closedir(d);
}

base::Error sysError(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

class ptyTerm final : public Term {
 public:
  ptyTerm(pid_t pid, int master, int in, int closeEv) : pid_(pid), master_(master), in_(in), closeEv_(closeEv) {
    watcher_ = std::thread([this] { watch(); });
  }

  ~ptyTerm() override {
    Close();
    watcher_.join();
    ::close(master_);
    ::close(closeEv_);
  }

  void Close() override {
    std::call_once(closeOnce_, [this] {
      bool exited;
      {
        std::lock_guard g(mu_);
        exited = exited_;
      }
      // Once reaped, the watcher has done this and the number may belong to someone else.
      if (!exited) killSession(pid_);
      {
        std::lock_guard g(inMu_);
        ::close(in_);
        in_ = -1;
      }
      (void)Wait();
      // Ends a read that still waits (something outside the group may hold the terminal).
      uint64_t one = 1;
      (void)!::write(closeEv_, &one, sizeof one);
    });
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {closeEv_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysError("terminal lezen", errno));
      }
      if (fds[1].revents) return 0;
      ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0 || errno == EIO) return 0;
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

  int Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return exited_; });
    return code_;
  }

  base::Status Write(std::span<const uint8_t> data) override {
    std::lock_guard g(inMu_);
    size_t off = 0;
    while (off < data.size()) {
      if (in_ < 0) return base::Fail("terminal is gesloten");
      pollfd fds[2] = {{in_, POLLOUT, 0}, {closeEv_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysError("terminal schrijven", errno));
      }
      if (fds[1].revents) return base::Fail("terminal is gesloten");
      ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(sysError("terminal schrijven", errno));
      }
      off += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  // Reaps the shell; what it left running in its session goes with it, as the clients of a closed
  // console do.
  void watch() {
    // Waits for the end without reaping, so the number still names the session while the rest goes.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    killSession(pid_);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    int code = 0;
    if (r == pid_) {
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    }
    {
      std::lock_guard g(mu_);
      code_ = code;
      exited_ = true;
    }
    cv_.notify_all();
  }

  const pid_t pid_;
  const int master_;
  std::mutex inMu_;
  int in_;
  const int closeEv_;
  std::once_flag closeOnce_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  int code_ = 0;
  std::thread watcher_;
};

class localStarter final : public TermStarter {
 public:
  base::Result<Started> StartTerm(int cols, int rows) override {
    // Everything the child needs is made before the fork: after it only async-signal-safe calls.
    const char* home = std::getenv("HOME");
    std::string dir = home && *home ? home : "/bin";
    std::vector<std::string> env;
    bool hasTerm = false;
    for (char** e = environ; e && *e; ++e) {
      env.emplace_back(*e);
      if (std::strncmp(*e, "TERM=", 5) == 0) hasTerm = true;
    }
    if (!hasTerm) env.emplace_back("TERM=xterm-256color");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "bash", arg1[] = "--noprofile", arg2[] = "--norc";
    char* argv[] = {arg0, arg1, arg2, nullptr};

    int closeEv = ::eventfd(0, EFD_CLOEXEC);
    if (closeEv < 0) return std::unexpected(sysError("eventfd", errno));
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
      int err = errno;
      ::close(closeEv);
      return std::unexpected(sysError("forkpty", err));
    }
    if (pid == 0) {
      // The child: its own session and process group (forkpty), default signals, no inherited descriptors.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) signal(s, SIG_DFL);
      ::close_range(3, ~0U, 0);
      if (::chdir(dir.c_str()) != 0) (void)!::chdir("/bin");
      ::execve(kShell, argv, envp.data());
      _exit(127);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // Both descriptors share the non-blocking mode: reads and writes wait in poll, where Close reaches them.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    int in = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
    if (in < 0) {
      int err = errno;
      ::kill(-pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
      ::close(master);
      ::close(closeEv);
      return std::unexpected(sysError("terminal", err));
    }
    return Started{.term = std::make_shared<ptyTerm>(pid, master, in, closeEv),
                   .shell = std::string(kShellName),
                   .user = effectiveUser()};
  }
};

}  // namespace

std::shared_ptr<TermStarter> LocalTerm() { return std::make_shared<localStarter>(); }

}  // namespace agent
