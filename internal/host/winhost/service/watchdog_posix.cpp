// The manager's watchdog settings and notification socket as systemd hands them to the service.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/thread.h"
#include "internal/host/winhost/install/svcunit.h"
#include "internal/host/winhost/service/watchdog.h"

namespace winhost {

namespace {

constexpr auto kNotifyWait = std::chrono::seconds(1);
// A full socket of the manager's delays a round by that much at most, a small part of the rounds' spacing.
static_assert(kNotifyWait * 10 <= std::chrono::seconds(kWatchdogSec) / 4);

}  // namespace

std::optional<base::Duration> managerWatchdog() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

base::Status notifyManager(std::string_view text) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) {
    return base::Fail(fmt::format("NOTIFY_SOCKET {} onbruikbaar", path));
  }
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  const socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (path[0] == '/' ? 1 : 0));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(fmt::format("melding aan de servicebeheerder: {}", std::strerror(errno)));
  // Connected, a full socket of the manager's shows as no room to write, which poll can wait for.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("melding aan de servicebeheerder: {}", std::strerror(err)));
  }
  const auto deadline = std::chrono::steady_clock::now() + kNotifyWait;
  for (;;) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0) break;
    const int err = errno;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if ((err != EAGAIN && err != EINTR) || left.count() <= 0) {
      ::close(fd);
      return base::Fail(fmt::format("melding aan de servicebeheerder: {}",
                                    err == EAGAIN ? "geen ruimte binnen een seconde" : std::strerror(err)));
    }
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
  ::close(fd);
  return {};
}

base::Status watchdog::start() {
  // No thread of the service takes a signal: every one is blocked while the thread is made, and it
  // keeps that mask.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  auto t = base::StartThread([this](std::stop_token st) {
    pthread_setname_np(pthread_self(), "waakhond");
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      round();
      std::unique_lock lk(mu);
      if (o_.clock->WaitFor(lk, cv, st, o_.interval / 4, [&] { return st.stop_requested(); })) return;
    }
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!t) return std::unexpected(t.error());
  thread_ = std::move(*t);
  return {};
}

}  // namespace winhost
