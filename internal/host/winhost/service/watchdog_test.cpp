#include "internal/host/winhost/service/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/webrtc/webrtc_queue.h"
#include "internal/host/winhost/testing/loglines.h"

namespace winhost {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using winhost::testing::WaitUntil;

// Sets an environment variable for the test's life (unset with nullopt), and puts back what was there.
class envVar {
 public:
  envVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~envVar() { was_ ? ::setenv(name_, was_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// A notification socket of the test's own, named by NOTIFY_SOCKET while it lives: a folder path, or an
// abstract name ("@...").
class notifySocket {
 public:
  explicit notifySocket(bool abstract = false) {
    char dir[] = "/tmp/bm-notify-XXXXXX";
    dir_ = ::mkdtemp(dir);
    name_ = abstract ? "@" + dir_.substr(5) : dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name_.data(), name_.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + name_.size() + 1;
    if (abstract) {
      a.sun_path[0] = '\0';
      --len;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
    env_.emplace("NOTIFY_SOCKET", name_);
  }
  ~notifySocket() {
    env_.reset();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  // What came since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) >= 0;) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  std::string dir_, name_;
  int fd_ = -1;
  std::optional<envVar> env_;
};

TEST(Watchdog, TheManagersIntervalForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> usec, pid;
    std::optional<base::Duration> want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"60000000", std::nullopt, 60s},
      {"60000000", self, 60s},
      {"60000000", std::to_string(::getpid() + 1), std::nullopt},  // meant for another process
      {"0", std::nullopt, std::nullopt},
      {"zestig", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    envVar usec("WATCHDOG_USEC", c.usec), pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(managerWatchdog(), c.want) << c.usec.value_or("-") << " " << c.pid.value_or("-");
  }
}

// A notification reaches the manager's socket, named by a path or abstract; one that the manager does
// not take (its socket full) fails after its bound, never hangs; without a socket nothing is sent.
TEST(Watchdog, NotificationsReachTheSocketAndNeverWaitForEver) {
  for (bool abstract : {false, true}) {
    notifySocket sock(abstract);
    ASSERT_TRUE(notifyManager("READY=1\nSTATUS=actief")) << abstract;
    EXPECT_THAT(sock.take(), ElementsAre("READY=1\nSTATUS=actief"));

    // Nobody reads: the socket's queue fills, and then each send gives up.
    std::optional<base::Error> refused;
    for (int i = 0; i < 10000 && !refused; ++i) {
      if (auto st = notifyManager("WATCHDOG=1"); !st) refused = st.error();
    }
    ASSERT_TRUE(refused) << abstract;
    EXPECT_EQ(refused->Text(), "melding aan de servicebeheerder: geen ruimte binnen een seconde");
    EXPECT_FALSE(sock.take().empty());
    ASSERT_TRUE(notifyManager("WATCHDOG=1"));  // room again
  }
  envVar none("NOTIFY_SOCKET", std::nullopt);
  EXPECT_TRUE(notifyManager("WATCHDOG=1"));
}

// The signs on a notification socket of the test's own at the manager's interval (60 s, on a test clock:
// a round every 15 s), while the event queue's task is held for longer than the interval: the signs go
// on while it has been busy for up to half the interval and stop after that, for longer than the
// interval, so that the manager would restart the service; let go, the queue brings them back at the
// next round. The output says which loop stood still.
TEST(Watchdog, SignsStopWhileALoopIsHeldAndComeBackAfter) {
  notifySocket sock;
  base::FakeClock clock;
  std::vector<std::string> said;
  std::mutex saidMu;
  watchdog dog({.interval = 60s,
                .clock = &clock,
                .notify = [](std::string_view t) { ASSERT_TRUE(notifyManager(t)); },
                .say = [&](std::string_view l) {
                  std::lock_guard g(saidMu);
                  said.emplace_back(l);
                }});
  ASSERT_TRUE(dog.start());
  // The round at t (every 15 s): whether it gave a sign.
  std::vector<std::pair<int, bool>> signs;
  const auto next = [&] {
    const uint64_t done = dog.rounds();
    ASSERT_TRUE(WaitUntil([&] { return clock.Waiters() > 0; }));
    clock.Advance(15s);
    ASSERT_TRUE(WaitUntil([&] { return dog.rounds() > done; }));
    const auto got = sock.take();
    signs.emplace_back(static_cast<int>(signs.size()) * 15, !got.empty());
    for (const auto& g : got) EXPECT_EQ(g, "WATCHDOG=1");
  };
  ASSERT_TRUE(WaitUntil([&] { return dog.rounds() == 1; }));
  EXPECT_THAT(sock.take(), ElementsAre("WATCHDOG=1"));  // at once
  signs.emplace_back(0, true);

  agent::RtcEventQueue queue;
  std::promise<void> letGo, held;
  queue.Post([&] {
    held.set_value();
    letGo.get_future().wait();
  });
  held.get_future().wait();
  for (int i = 0; i < 9; ++i) next();  // to t = 135
  letGo.set_value();
  queue.Drain();
  next();  // t = 150
  next();
  // Held from before the round at 15 to after the one at 135: the last sign at 45, the next at 150.
  EXPECT_THAT(signs, ElementsAre(std::pair(0, true), std::pair(15, true), std::pair(30, true), std::pair(45, true),
                                 std::pair(60, false), std::pair(75, false), std::pair(90, false),
                                 std::pair(105, false), std::pair(120, false), std::pair(135, false),
                                 std::pair(150, true), std::pair(165, true)));
  std::lock_guard g(saidMu);
  EXPECT_THAT(said, ElementsAre("waakhond: gebeurtenissen is al 45s met één taak bezig; de service meldt zich "
                                "niet meer levend",
                                "waakhond: de lussen lopen weer (gebeurtenissen liep vast); de service meldt zich "
                                "weer levend"));
}

}  // namespace
}  // namespace winhost
