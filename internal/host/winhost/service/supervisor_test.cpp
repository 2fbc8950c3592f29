/*
 * Tests the supervisor's loop through a rig that swaps its clock, console-session query, launcher
 * and attach hook for fakes, with run() on a thread of its own. A test causes a pass by advancing
 * the fake clock (tick) or calling kick, then calls settle. Settle waits until the session query
 * has run once more and the clock shows exactly one waiter. The fake launcher records each launch
 * time, can be held on a condition variable or made to fail, and hands out fakeHelper objects
 * whose pids count up from 100. Results are read from the log file's lines and from the pids
 * passed to attach, where 0 stands for a null helper.
 */
#include "internal/host/winhost/service/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/testing/loglines.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

using namespace std::chrono_literals;

// Only Op is set; the tests count how many of these reach a helper and how many the supervisor
// accepts.
ipc::Command beweeg() {
  ipc::Command c;
  c.Op = "beweeg";
  return c;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using winhost::testing::LogLines;
using winhost::testing::WaitUntil;

// kill counts its calls and, when dies_ is set, sets done_ at once, like a helper that exits when
// asked; with dies_ false the supervisor has to wait it out. Send records Op under mu because the
// supervisor thread sends while the test thread reads sent.
class fakeHelper final : public supervisedHelper {
 public:
  fakeHelper(uint32_t pid, uint32_t session, bool dies) : pid_(pid), session_(session), dies_(dies) {}
  uint32_t pid() const override { return pid_; }
  uint32_t session() const override { return session_; }
  onceSignal& done() override { return done_; }
  bool reported() const override { return reported_; }
  void kill() override {
    ++kills;
    if (dies_) done_.set();
  }
  base::Status Send(const ipc::Command& c) override {
    std::lock_guard g(mu);
    sent.push_back(c.Op);
    return {};
  }

  // Public so that the launcher can mark a helper as reported right after making it.
  std::atomic<bool> reported_{false};
  std::atomic<int> kills{0};
  std::mutex mu;
  std::vector<std::string> sent;

 private:
  const uint32_t pid_, session_;
  const bool dies_;
  onceSignal done_;
};

// A supervisor with a fake console session, a fake launcher and a fake clock, and its log.
class rig {
 public:
  // The log lives in the scratch root and uses the fake clock; the result of OpenLogIn is
  // dereferenced without a check, so the test relies on it succeeding.
  rig() : log(std::shared_ptr<Log>(*OpenLogIn(dirs.root(), clock))), sup("/x/brindlemark-host", log, nullptr, nullptr) {
    // Set before run starts, so every wait of the supervisor goes through the fake clock and shows
    // up in Waiters.
    sup.clock = &clock;
    // Each call counts as one pass; settle, tick and kick depend on this counter.
    sup.consoleSession = [this] {
      ++passes;
      return console.load();
    };
    // Runs on the supervisor thread. The launch time is recorded before the wait on hold, so a
    // held launch already counts in launches(). A failure returns the error text that the tests
    // then look for in the log.
    sup.launch = [this](uint32_t session) -> base::Result<std::shared_ptr<supervisedHelper>> {
      std::unique_lock lk(mu);
      launchTimes.push_back(clock.Mono());
      cv.wait(lk, [&] { return !hold; });
      if (failLaunch) return base::Fail("geen toegang");
      // Post-increment: the first helper gets pid 100, the next 101.
      auto h = std::make_shared<fakeHelper>(nextPid++, session, helpersDie);
      if (reportAtOnce) h->reported_ = true;
      // Together with reportAtOnce false, this gives a helper that ends before its first status
      // message.
      if (endAtOnce) h->done().set();
      helpers.push_back(h);
      return std::shared_ptr<supervisedHelper>(h);
    };
    sup.attach = [this](std::shared_ptr<hostcore::Helper> h) {
      std::lock_guard g(mu);
      // A null helper is recorded as 0, so a detach shows up between attaches.
      attached.push_back(h ? static_cast<supervisedHelper&>(*h).pid() : 0);
    };
  }
  ~rig() {
    // The hold is released first, so that a launch blocked on cv cannot keep run() from ever
    // seeing the stop.
    release();
    sup.stop();
    if (task.joinable()) task.join();
  }

  void start() {
    task = std::thread([this] { sup.run(); });
    settle();
  }
  // Waits until the supervisor waits again after at least one more pass than `since`.
  void settle(int since = 0) {
    // A new pass alone is not enough: the clock must show one waiter on three samples 3 ms apart
    // in a row, so that a brief waiter does not end the wait before the pass is done.
    ASSERT_TRUE(WaitUntil([&] { return passes.load() > since; }));
    for (int stable = 0; stable < 3;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      stable = clock.Waiters() == 1 ? stable + 1 : 0;
    }
  }
  // One tick of the supervisor's timer.
  void tick() {
    // Passes are read before the clock is advanced, so settle waits for the pass this tick causes
    // and not an earlier one.
    const int p = passes.load();
    clock.Advance(kSupervisorTick);
    settle(p);
  }
  void kick() {
    const int p = passes.load();
    sup.kick();
    settle(p);
  }
  void release() {
    {
      std::lock_guard g(mu);
      hold = false;
    }
    cv.notify_all();
  }
  std::vector<std::string> lines() { return LogLines(log->path()); }
  std::shared_ptr<fakeHelper> helper(size_t i) {
    std::lock_guard g(mu);
    return helpers.at(i);
  }
  size_t launches() {
    std::lock_guard g(mu);
    return launchTimes.size();
  }

  winhost::testing::ScratchDirs dirs;
  base::FakeClock clock;
  std::shared_ptr<Log> log;
  supervisor sup;
  std::thread task;

  std::atomic<uint32_t> console{1};
  std::atomic<int> passes{0};
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool failLaunch = false;
  bool helpersDie = true;
  bool reportAtOnce = true;
  bool endAtOnce = false;
  uint32_t nextPid = 100;
  std::vector<std::shared_ptr<fakeHelper>> helpers;
  std::vector<base::Duration> launchTimes;
  std::vector<uint32_t> attached;
};

TEST(Supervisor, NoHelperWithoutAConsoleSession) {
  // Both 0 and kNoSession count as no session. Each round builds a fresh rig, so the pids start at
  // 100 again.
  for (uint32_t none : {0u, kNoSession}) {
    rig r;
    r.console = none;
    r.start();
    for (int i = 0; i < 3; ++i) r.tick();
    r.kick();
    EXPECT_EQ(r.launches(), 0u) << none;
    EXPECT_THAT(r.lines(), IsEmpty()) << none;
    r.console = 3;
    // A single tick after the session appears is enough to launch helper 100 in session 3.
    r.tick();
    EXPECT_THAT(r.lines(), ElementsAre("helper 100 gestart in sessie 3"));
  }
}

// Seven failed launches log delays that double from 1s and stop growing at 30s. Then a launch
// succeeds (helper 100, which reports). Its end is signalled, and the replacement launched in that
// same pass fails with the back-off back at 1s.
TEST(Supervisor, FailedLaunchesBackOffAndASuccessResetsIt) {
  rig r;
  r.failLaunch = true;
  r.start();
  while (r.launches() < 7) r.tick();
  // Then a helper that works (it reports) and ends on its own: replaced in the same pass, whose
  // launch fails again and starts over at 1 s.
  {
    // The launcher reads failLaunch under mu on the supervisor thread, so it is written under the
    // same lock.
    std::lock_guard g(r.mu);
    r.failLaunch = false;
  }
  while (r.launches() < 8) r.tick();
  {
    std::lock_guard g(r.mu);
    r.failLaunch = true;
  }
  // The fake clock only moves on Advance, so the replacement's launch time must equal this moment
  // exactly.
  const base::Duration endedAt = r.clock.Mono();
  const int p = r.passes.load();
  r.helper(0)->done().set();
  r.settle(p);

  auto lines = r.lines();
  std::vector<std::string> expect;
  for (const char* d : {"1s", "2s", "4s", "8s", "16s", "30s", "30s"})
    expect.push_back(std::string("helper in sessie 1 niet te starten: geen toegang (opnieuw over ") + d + ")");
  expect.push_back("helper 100 gestart in sessie 1");
  expect.push_back("helper in sessie 1 niet te starten: geen toegang (opnieuw over 1s)");
  EXPECT_EQ(lines, expect);

  // Each retry waited at least its back-off; the replacement came in the pass that saw the end.
  std::lock_guard g(r.mu);
  const base::Duration backoff[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  // Gap i between launches i and i+1 must be at least backoff[i]. For example, gap 0 is at least
  // 1s, and gap 6, between the seventh failure and the success, is at least 30s.
  for (size_t i = 0; i + 1 < 8; ++i) EXPECT_GE(r.launchTimes[i + 1] - r.launchTimes[i], backoff[i]) << i;
  ASSERT_EQ(r.launchTimes.size(), 9u);
  EXPECT_EQ(r.launchTimes[8], endedAt);
  // Only the working helper was attached, then detached when it ended; the failed replacement
  // attaches nothing.
  EXPECT_THAT(r.attached, ElementsAre(100u, 0u));
}

// After one kick with console 2, helper 100 is killed once (it dies on kill) and helper 101 is
// launched at the same fake time as the first launch.
TEST(Supervisor, SessionChangeReplacesTheHelperInOnePass) {
  rig r;
  r.start();
  ASSERT_EQ(r.launches(), 1u);
  const base::Duration at = r.clock.Mono();
  r.console = 2;
  r.kick();
  EXPECT_THAT(r.lines(), ElementsAre("helper 100 gestart in sessie 1", "actieve sessie is nu 2; helper in sessie 1 stopt",
                                     "helper 101 gestart in sessie 2"));
  EXPECT_EQ(r.helper(0)->kills.load(), 1);
  std::lock_guard g(r.mu);
  EXPECT_THAT(r.attached, ElementsAre(100u, 0u, 101u));
  EXPECT_THAT(r.launchTimes, ElementsAre(at, at));
}

TEST(Supervisor, CommandsQueueUpToFourWhileBusy) {
  rig r;
  // The launcher blocks on cv, so start() is not used here: its settle waits for a clock waiter
  // while the supervisor thread is still inside the launch.
  r.hold = true;  // the first launch takes long
  std::thread t([&] { r.sup.run(); });
  ASSERT_TRUE(WaitUntil([&] { return r.launches() == 1; }));
  int queued = 0;
  // command returns whether the command was taken; of the five offered, four are.
  for (int i = 0; i < 5; ++i) queued += r.sup.command(beweeg());
  EXPECT_EQ(queued, 4);
  r.release();
  // The helper pointer is copied out under the rig's mu and only then is the helper's own mu
  // taken, so the two locks are never held at once.
  const bool sent = WaitUntil([&] {
    std::shared_ptr<fakeHelper> h;
    {
      std::lock_guard g(r.mu);
      if (r.helpers.empty()) return false;
      h = r.helpers[0];
    }
    std::lock_guard g(h->mu);
    return h->sent.size() == 4;
  });
  // t is joined before any ASSERT can return, because a std::thread that is still joinable when
  // destroyed ends the program.
  r.sup.stop();
  t.join();
  ASSERT_TRUE(sent);
  auto lines = r.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "opdracht \"beweeg\" naar helper 100"), 4);

  // Without a helper a command is logged and dropped.
  rig none;
  // With console 0 no helper is ever launched, yet command still accepts the command; the next
  // pass logs it and drops it.
  none.console = 0;
  none.start();
  const int p = none.passes.load();
  EXPECT_TRUE(none.sup.command(beweeg()));
  none.settle(p);
  EXPECT_THAT(none.lines(), ElementsAre("opdracht \"beweeg\": er draait geen helper"));
}

TEST(Supervisor, AHelperThatWillNotEndIsGivenUpAfterFiveSeconds) {
  rig r;
  // kill no longer ends the helper, so the stop has to wait for it on the fake clock.
  r.helpersDie = false;
  r.start();
  r.sup.stop();
  // The stop waits for the helper on the fake clock.
  ASSERT_TRUE(WaitUntil([&] { return r.helper(0)->kills.load() == 1 && r.clock.Waiters() == 1; }));
  r.clock.Advance(4900ms);
  // Real time for the supervisor thread to react to the 4.9 s advance, had it treated that as
  // enough.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(r.sup.done().isSet());
  r.clock.Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return r.sup.done().isSet(); }));
  r.task.join();
  EXPECT_THAT(r.lines(), ElementsAre("helper 100 gestart in sessie 1", "helper 100 stopt niet"));
  std::lock_guard g(r.mu);
  // The helper that would not stop is still detached (0).
  EXPECT_THAT(r.attached, ElementsAre(100u, 0u));
}

TEST(Supervisor, AHelperThatDiesAtStartIsRetriedWithTheBackoff) {
  rig r;
  // A helper that ends before reporting counts as a failed launch, so it goes through the same
  // back-off as a launch that returns an error.
  r.reportAtOnce = false;
  r.endAtOnce = true;
  r.start();
  while (r.clock.Mono() < 40s) r.tick();
  // Attempts at 0, 2 (after 1 s), 4 (2 s), 8 (4 s), 16 (8 s) and 32 s (16 s): not one per pass.
  EXPECT_EQ(r.launches(), 6u);
  auto lines = r.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "helper 100 gestart in sessie 1");
  EXPECT_EQ(lines[1], "helper in sessie 1 niet te starten: helper 100 stopte voor zijn eerste statusbericht (opnieuw over 1s)");
  // The log alternates between starts and failures, so indexes 1 and 3 hold the failures of
  // helpers 100 and 101.
  EXPECT_EQ(lines[3], "helper in sessie 1 niet te starten: helper 101 stopte voor zijn eerste statusbericht (opnieuw over 2s)");
}

}  // namespace
}  // namespace winhost
