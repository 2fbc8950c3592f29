#include "internal/host/winhost/service/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/testing/loglines.h"
#include "internal/host/winhost/testing/scratch.h"
#include "internal/base/testing/task_limit.h"

namespace winhost {
namespace {

ipc::Command beweeg() {
  ipc::Command c;
  c.Op = "beweeg";
  return c;
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using winhost::testing::LogLines;

int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Launches the stand-in helper in the given mode, into session 7.
struct launchRig {
  explicit launchRig(const char* mode) {
    ::setenv("BM_CHILD", mode, 1);
    log = std::shared_ptr<Log>(*OpenLogIn(dirs.root(), base::SystemClock()));
    job = *newKillJob();
  }
  ~launchRig() {
    if (h) {
      h->kill();
      (void)h->finished().waitFor(base::SystemClock(), std::chrono::seconds(20));
    }
    ::unsetenv("BM_CHILD");
    ::unsetenv("BM_CHILD_DUR");
  }
  void launch() {
    auto r = launchHelper(BM_TEST_CHILD, 7, *job, log, nullptr);
    ASSERT_TRUE(r) << r.error().Text();
    h = *r;
  }
  // Waits until the helper has ended and its three tasks are done.
  std::vector<std::string> finish() {
    EXPECT_TRUE(h->finished().waitFor(base::SystemClock(), std::chrono::seconds(20)));
    return LogLines(log->path());
  }
  std::string exitLine(int code) const { return fmt::format("helper {} in sessie 7 gestopt (code {})", h->pid(), code); }
  std::string prefix() const { return fmt::format("helper {}: ", h->pid()); }

  winhost::testing::ScratchDirs dirs;
  std::shared_ptr<Log> log;
  std::shared_ptr<killJob> job;
  std::shared_ptr<helperProc> h;
};

TEST(Launch, TheHelperGetsExactlyItsPipesAndAFreshProcessState) {
  // What the service itself has blocked or ignored must not reach the helper.
  sigset_t usr, old;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr, &old);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  const int before = openFds();

  // The service's own role is not passed on; without tunables of the service's own, the helper's
  // allocator gets huge pages.
  ::setenv("BRINDLEMARK_SERVICE", "1", 1);
  ::unsetenv("GLIBC_TUNABLES");
  launchRig r("fds");
  r.launch();
  ::unsetenv("BRINDLEMARK_SERVICE");
  auto lines = r.finish();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGPIPE, oldPipe);

  const std::string p = r.prefix();
  // The exit waiter and the log reader are independent: the exit line may come first.
  std::erase(lines, r.exitLine(0));
  EXPECT_THAT(lines, ElementsAre(p + "args helper 3 4", p + "fds 0,1,2,3,4",
                                 p + fmt::format("commandpipe {}", kCmdPipeSize),
                                 p + fmt::format("statuspipe {}", kStatusPipeSize), p + "session 7", p + "service nee",
                                 p + "tunables glibc.malloc.hugetlb=1", p + "pgrp eigen", p + "signals 0 pipe-default"));
  // The service keeps nothing of the helper once it has ended.
  r.h.reset();
  EXPECT_TRUE(winhost::testing::WaitUntil([&] { return openFds() == before + 1; }));  // the log
}

// Tunables that the service's environment sets are the helper's as they are.
TEST(Launch, TheServicesOwnTunablesArePassedOn) {
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=2", 1);
  launchRig r("fds");
  r.launch();
  ::unsetenv("GLIBC_TUNABLES");
  auto lines = r.finish();
  EXPECT_THAT(lines, ::testing::Contains(r.prefix() + "tunables glibc.malloc.arena_max=2"));
}

TEST(Launch, BadFramesStopTheHelperWithTheirLine) {
  struct tc {
    const char* mode;
    const char* dur;
    std::string line;
  };
  for (const auto& c : {tc{"video", "10000000001", "ongeldig videopakket (videopakket ongeldig); helper gestopt"},
                        tc{"type2", "0", "onverwacht berichttype 2; helper gestopt"}}) {
    launchRig r(c.mode);
    ::setenv("BM_CHILD_DUR", c.dur, 1);
    r.launch();
    auto lines = r.finish();
    EXPECT_THAT(lines, ElementsAre(r.prefix() + c.line, r.exitLine(128 + SIGKILL))) << c.mode;
    EXPECT_FALSE(r.h->Send(beweeg()));
  }
}

TEST(Launch, ANormalExitLogsOnlyTheExitLine) {
  launchRig r("exit");
  r.launch();
  EXPECT_THAT(r.finish(), ElementsAre(r.exitLine(0)));
}

TEST(Launch, ALogLineMustFitTheBufferWithItsLineFeed) {
  launchRig r("lines");
  r.launch();
  auto lines = r.finish();
  ASSERT_EQ(std::erase(lines, r.exitLine(0)), 1u);
  // The log cuts long texts; the line of 4095 bytes came through, the one of 4096 ended the reader.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(r.prefix() + std::string(200, 'a'))) << lines[0];
}

TEST(Launch, CommandsAndClipboardItemsReachTheHelperUntilItIsKilled) {
  launchRig r("echo");
  r.launch();
  ASSERT_TRUE(r.h->Send(beweeg()));
  ASSERT_TRUE(r.h->SendClip(ipc::Clip{.Kind = ipc::kClipText, .Data = {'h', 'i'}}));
  ASSERT_TRUE(winhost::testing::WaitUntil([&] { return LogLines(r.log->path()).size() == 2; }));
  r.h->kill();
  auto err = r.h->Send(beweeg());
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Text(), HasSubstr("helper-opdrachten"));
  EXPECT_THAT(r.finish(), ElementsAre(r.prefix() + "frame 2 {\"op\":\"beweeg\"}", r.prefix() + "frame 4  hi",
                                      r.exitLine(128 + SIGKILL)));
}

TEST(Launch, ClosingTheJobEndsItsHelpers) {
  launchRig r("stubborn");
  r.launch();
  r.job->close();
  EXPECT_THAT(r.finish(), ElementsAre(r.exitLine(128 + SIGKILL)));
}

TEST(Launch, AFailedStartLeavesNothingOpen) {
  winhost::testing::ScratchDirs dirs;
  auto log = std::shared_ptr<Log>(*OpenLogIn(dirs.root(), base::SystemClock()));
  auto job = *newKillJob();
  const int before = openFds();
  auto r = launchHelper(dirs.root() + "/geen-programma", 7, *job, log, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "helper starten: No such file or directory");
  EXPECT_EQ(openFds(), before);
}

using base::testing::becomeUnusedUser;
using base::testing::leaveTasks;

// Launches a helper that never ends by itself while only `spare` more tasks may start besides its
// process, so that its status reader (0), its log reader (1) or its exit waiter (2) cannot start: the
// launch fails, the helper is gone and reaped, and once tasks may start again the next launch works.
// Run in a process of its own as a user that has no other process (root is not held to the limit); the
// exit code tells the outcome, and a launch that hangs is ended by SIGALRM.
int launchWithTasksLeft(int spare) {
  winhost::testing::ScratchDirs dirs;
  auto log = std::shared_ptr<Log>(*OpenLogIn(dirs.root(), base::SystemClock()));
  auto job = *newKillJob();
  if (!becomeUnusedUser()) return 2;
  rlimit was{};
  if (!leaveTasks(1 + spare, was)) return 3;
  ::setenv("BM_CHILD", "stubborn", 1);
  ::alarm(10);
  auto failed = launchHelper(BM_TEST_CHILD, 7, *job, log, nullptr);
  if (failed || !failed.error().Text().starts_with("helper starten: helpertaak starten: ")) return 4;
  if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 5;
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 3;
  ::setenv("BM_CHILD", "exit", 1);
  auto h = launchHelper(BM_TEST_CHILD, 7, *job, log, nullptr);
  if (!h) return 6;
  if (!(*h)->finished().waitFor(base::SystemClock(), std::chrono::seconds(8))) return 7;
  return 0;
}

TEST(LaunchDeathTest, ATaskThatCannotStartEndsTheHelperAndFailsTheLaunch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int spare : {0, 1, 2}) {
    SCOPED_TRACE(spare);
    // Ended without the exit handlers: the leak check of the sanitizer build needs a thread.
    EXPECT_EXIT(std::_Exit(launchWithTasksLeft(spare)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace winhost
