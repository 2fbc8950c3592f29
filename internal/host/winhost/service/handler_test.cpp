#include "internal/host/winhost/service/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "internal/base/testing/task_limit.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/service/hostplatform.h"
#include "internal/host/winhost/service/launch.h"
#include "internal/host/winhost/service/service.h"
#include "internal/host/winhost/service/supervisor.h"
#include "internal/host/winhost/testing/loglines.h"
#include "internal/host/winhost/testing/scratch.h"
#include "internal/httpc/lookup.h"

namespace winhost {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using winhost::testing::LogLines;

class fakeJob final : public killJob {
 public:
  explicit fakeJob(std::vector<std::string>* steps) : steps_(steps) {}
  void close() override { steps_->push_back("job gesloten"); }

 private:
  std::vector<std::string>* steps_;
};

// A handler whose every system step is a fake that notes itself in steps.
struct handlerRig {
  handlerRig() {
    h.openLog = [this]() -> base::Result<std::shared_ptr<Log>> {
      steps.push_back("log");
      if (fail == "log") return base::Fail("geen map");
      auto lg = OpenLogIn(dirs.root(), base::SystemClock());
      log = std::shared_ptr<Log>(std::move(*lg));
      return log;
    };
    h.safeBootCleanup = [this](Log* lg) {
      steps.push_back("veilige modus");
      lg->Print("veilige modus opgeruimd (opstartregel en registratie)");
    };
    h.ownPath = [this]() -> base::Result<std::string> {
      steps.push_back("pad");
      if (fail == "pad") return base::Fail("geen pad");
      return std::string("/x/brindlemark-host");
    };
    h.newKillJob = [this]() -> base::Result<std::shared_ptr<killJob>> {
      steps.push_back("job");
      if (fail == "job") return base::Fail("geen job");
      return std::shared_ptr<killJob>(std::make_shared<fakeJob>(&steps));
    };
    h.settleUpdate = [this](std::shared_ptr<Log>) {
      steps.push_back("update");
      return std::function<void(std::stop_token)>();
    };
    h.newHostPlatform = [this](Log* lg) {
      steps.push_back(lg == log.get() ? "platform met log" : "platform zonder log");
      return std::shared_ptr<hostPlatform>();
    };
    h.runNetwork = [this](std::stop_token st, std::shared_ptr<hostPlatform>, std::shared_ptr<Log>) {
      steps.push_back("netwerk");
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      cv.wait(lk, st, [] { return false; });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      steps.push_back("netwerk gestopt");
    };
    // No console session: the supervisor never launches.
    h.configureSupervisor = [](supervisor& s) { s.consoleSession = [] { return 0u; }; };
  }

  executeResult run() {
    return h.Execute({}, requests, [this](svcStatus s) { reports.push_back(s); });
  }

  winhost::testing::ScratchDirs dirs;
  handler h;
  std::shared_ptr<Log> log;
  std::string fail;
  std::vector<std::string> steps;  // only the handler's thread writes until it returns
  agent::Chan<changeRequest> requests{16};
  std::vector<svcStatus> reports;
};

TEST(Handler, StartsInOrderAnswersControlsAndStops) {
  handlerRig r;
  const svcStatus seen{svcState::Running, 0x85};
  for (auto req : {changeRequest{kCtlSessionChange, 10, {}}, changeRequest{kCtlSessionChange, 2, {}},
                   changeRequest{77, 0, {}}, changeRequest{kCtlInterrogate, 0, seen}, changeRequest{kCtlStop, 0, {}}})
    ASSERT_TRUE(r.requests.TrySend(req));
  EXPECT_EQ(r.run(), (executeResult{false, 0}));

  // The network task is stopped before the job closes; the log is closed last.
  EXPECT_THAT(r.steps, ElementsAre("log", "veilige modus", "pad", "job", "update", "platform met log", "netwerk",
                                   "netwerk gestopt", "job gesloten"));
  EXPECT_THAT(r.reports, ElementsAre(svcStatus{svcState::StartPending, 0},
                                     svcStatus{svcState::Running, kAcceptStop | kAcceptShutdown | kAcceptSessionChange},
                                     seen, svcStatus{svcState::StopPending, 0}));
  EXPECT_THAT(LogLines(r.log->path()),
              ElementsAre("veilige modus opgeruimd (opstartregel en registratie)",
                          "Brindlemark Host 0.2.90 gestart (ontwikkelbuild, spike fase 3)",
                          "sessiewijziging: gebeurtenis 10", "sessiewijziging: console losgekoppeld",
                          "onbekende serviceopdracht 77 genegeerd", "Brindlemark Host gestopt"));
  r.log->Print("na het einde");
  EXPECT_EQ(LogLines(r.log->path()).back(), "Brindlemark Host gestopt");
}

TEST(Handler, AFailedStartStepGivesItsServiceSpecificCode) {
  struct tc {
    std::string fail;
    uint32_t code;
    std::vector<std::string> lines;
  };
  for (const auto& c : {tc{"log", 1, {}},
                        tc{"pad", 2, {"veilige modus opgeruimd (opstartregel en registratie)", "eigen pad onbekend: geen pad"}},
                        tc{"job", 3, {"veilige modus opgeruimd (opstartregel en registratie)", "job-object: geen job"}}}) {
    handlerRig r;
    r.fail = c.fail;
    EXPECT_EQ(r.run(), (executeResult{true, c.code})) << c.fail;
    EXPECT_THAT(r.reports, ElementsAre(svcStatus{svcState::StartPending, 0})) << c.fail;
    EXPECT_EQ(r.steps.back(), c.fail);
    if (r.log) {
      EXPECT_EQ(LogLines(r.log->path()), c.lines) << c.fail;
    }
  }
}

TEST(Handler, AClosedRequestQueueEndsWithoutStopPending) {
  handlerRig r;
  r.requests.TrySend(changeRequest{kCtlMove, 0, {}});
  r.requests.Close();
  EXPECT_EQ(r.run(), (executeResult{false, 0}));
  EXPECT_EQ(r.reports.back().state, svcState::Running);
  auto lines = LogLines(r.log->path());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Brindlemark Host gestopt"), 0);
}

// A clock on which every wait runs out at once.
class impatientClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::SystemClock().Now(); }
  base::Duration Mono() const override { return base::SystemClock().Mono(); }
  bool WaitFor(std::unique_lock<std::mutex>&, std::condition_variable_any&, std::stop_token, base::Duration,
               const std::function<bool()>& pred) const override {
    return pred();
  }
};

// A network task that does not stop in time is left running; the process then ends without exit
// handlers or static destructors, which would destroy what that task still uses.
TEST(Handler, ANetworkTaskLeftRunningEndsTheProcessWithoutDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(42); });  // stands for a static object's destructor
        static const impatientClock clock;
        handlerRig r;
        r.h.clock = &clock;
        r.h.runNetwork = [](std::stop_token, std::shared_ptr<hostPlatform>, std::shared_ptr<Log>) {
          ::kill(::getpid(), SIGTERM);  // the service is stopped
          for (;;) ::pause();          // and this task never ends
        };
        std::exit(RunService(r.h));
      },
      ::testing::ExitedWithCode(0), "");
}

// The service takes its signals on one thread of its own: no other thread, also none that a library
// makes for a name lookup, may take a stop signal and end the process without its orderly stop. Here
// the network task looks names up on four threads while stop signals keep coming.
TEST(Handler, StopSignalsDuringNameLookupsAlwaysStopTheServiceInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int round = 0; round < 20; ++round) {
          handlerRig r;
          r.h.runNetwork = [](std::stop_token st, std::shared_ptr<hostPlatform>, std::shared_ptr<Log>) {
            std::atomic<int> looked{0};
            std::vector<std::jthread> lookups;
            for (int i = 0; i < 4; ++i) {
              lookups.emplace_back([&] {
                const httpc::GiveUp why{base::Error("gestopt"), base::Error("te laat")};
                while (!st.stop_requested()) {
                  (void)httpc::Resolve("localhost", 80, {}, base::SystemClock(), st, std::chrono::seconds(5), why);
                  ++looked;
                }
              });
            }
            while (!st.stop_requested()) {
              if (looked.load() >= 20) ::kill(::getpid(), SIGTERM);
              std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
          };
          if (RunService(r.h) != 0) std::_Exit(2);
          auto lines = LogLines(r.log->path());
          if (std::count(lines.begin(), lines.end(), "Brindlemark Host gestopt") != 1) std::_Exit(3);
          // A stop signal sent after the stop was taken waits, blocked, for no one: it goes here.
          sigset_t term;
          sigemptyset(&term);
          sigaddset(&term, SIGTERM);
          const timespec now{};
          while (::sigtimedwait(&term, nullptr, &now) > 0) {
          }
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Handler, SessionChangeNames) {
  EXPECT_EQ(sessionChangeName(1), "console verbonden");
  EXPECT_EQ(sessionChangeName(2), "console losgekoppeld");
  EXPECT_EQ(sessionChangeName(9), "externe besturing gewijzigd");
  EXPECT_EQ(sessionChangeName(0), "gebeurtenis 0");
  EXPECT_EQ(sessionChangeName(10), "gebeurtenis 10");
}

// Runs the service while only `spare` more threads may start: without the thread that gives the signs
// of life to the manager's watchdog (when the manager watches it), the thread that takes its signals, its
// network task or its supervisor the start fails with its code, the log saying why once it is open (the
// service manager starts it again); without the task that confirms an update it runs, the version
// staying on trial, and stops in order. Run in a process of its own as a user that has no other process;
// the exit code tells the outcome, and a hang is ended by SIGALRM.
int serviceWithTasksLeft(int spare, bool watched) {
  if (!base::testing::becomeUnusedUser()) return 2;
  if (watched) ::setenv("WATCHDOG_USEC", "60000000", 1);
  handlerRig r;
  r.h.settleUpdate = [](std::shared_ptr<Log>) {
    return std::function<void(std::stop_token)>([](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      cv.wait(lk, st, [] { return false; });
    });
  };
  r.h.runNetwork = [](std::stop_token st, std::shared_ptr<hostPlatform>, std::shared_ptr<Log>) {
    ::kill(::getpid(), SIGTERM);  // the service is stopped once it runs
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, st, [] { return false; });
  };
  rlimit was{};
  if (!base::testing::leaveTasks(spare, was)) return 3;
  ::alarm(30);
  const int code = RunService(r.h);
  const std::vector<std::string> lines = r.log ? LogLines(r.log->path()) : std::vector<std::string>{};
  auto told = [&](std::string_view start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  // The threads in the order the start makes them; the log is open from the network task on.
  std::vector<std::string> order = {"signalen", "netwerk", "supervisor"};
  if (watched) order.insert(order.begin(), "waakhond");
  const int logged = watched ? 2 : 1;
  if (spare < static_cast<int>(order.size())) {
    if (code != 4 ||
        (spare >= logged && !told(fmt::format("starten mislukt: taak niet te starten ({}): ", order[spare]))) ||
        (spare >= logged && r.steps.back() != "job gesloten")) {
      for (auto& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
      return 4;
    }
    return 0;
  }
  if (code != 0 || !told("update bevestigen: taak niet te starten: ") || !told("Brindlemark Host gestopt")) {
    for (auto& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
    return 5;
  }
  return 0;
}

TEST(HandlerDeathTest, AServiceTaskThatCannotStartFailsTheStartNotTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool watched : {false, true}) {
    for (int spare = 0; spare <= (watched ? 4 : 3); ++spare) {
      SCOPED_TRACE(::testing::Message() << spare << (watched ? " watched" : ""));
      // Ended without the exit handlers: the leak check of the sanitizer build needs a thread.
      EXPECT_EXIT(std::_Exit(serviceWithTasksLeft(spare, watched)), ::testing::ExitedWithCode(0),
                  watched && spare == 0 ? "starten mislukt: taak niet te starten \\(waakhond\\): " : "");
    }
  }
}

}  // namespace
}  // namespace winhost
