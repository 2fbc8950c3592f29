#include "internal/host/winhost/update/selfupdate.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/host/winhost/data/atomic.h"
#include "internal/host/winhost/install/installdir.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/testing/scratch.h"
#include "internal/httpc/testing/http_server.h"
#include "internal/protocol/b64.h"
#include "internal/protocol/json.h"
#include "internal/trust/crypto.h"

namespace winhost {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Programs here are files whose content is their version.
class TrialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(LogDir());
    fs::create_directories(InstallDir());
    WriteFile(p.target, "0.2.90", 0755);
  }
  // The update task's part: marker, then swap.
  void Install(const std::string& to) {
    const std::string dl = dirs.root() + "/download";
    WriteFile(dl, to);
    ASSERT_TRUE(p.markPending(ReadFile(p.target), to, base::Time::FromCivil(2026, 12, 1, 10)));
    ASSERT_TRUE(installUpdate(dl, p.target));
  }
  // A service start of whatever program is installed.
  startResult Start() { return p.atStart(ReadFile(p.target)); }
  std::optional<pendingUpdate> Marker() {
    auto r = p.loadPending();
    return r ? *r : std::nullopt;
  }

  testing::ScratchDirs dirs;
  rollbackPaths p = defaultRollbackPaths();
};

TEST_F(TrialTest, PathsDerivedFromTheProgram) {
  EXPECT_EQ(p.target, dirs.programFiles() + "/Brindlemark/brindlemark-host");
  EXPECT_EQ(p.previousExe(), dirs.programFiles() + "/Brindlemark/brindlemark-host.oud");
  EXPECT_EQ(p.failedExe(), dirs.programFiles() + "/Brindlemark/brindlemark-host.mislukt");
  EXPECT_EQ(p.marker(), dirs.programData() + "/Brindlemark/update-bezig.json");
  EXPECT_EQ(p.skipFile(), dirs.programData() + "/Brindlemark/update-overslaan");
  rollbackPaths win{"d", "C:/x/brindlemark-host.exe"};
  EXPECT_EQ(win.previousExe(), "C:/x/brindlemark-host.oud.exe");
  EXPECT_EQ(win.failedExe(), "C:/x/brindlemark-host.mislukt.exe");
}

TEST_F(TrialTest, ConfirmedAfterTheFirstStart) {
  Install("0.2.91");
  auto m = Marker();
  ASSERT_TRUE(m);
  EXPECT_EQ(protocol::ToJSON(*m), R"({"van":"0.2.90","naar":"0.2.91","starts":0,"op":"2026-12-01T10:00:00Z"})");
  EXPECT_EQ(ReadFile(p.previousExe()), "0.2.90");
  EXPECT_EQ(fs::status(p.target).permissions() & fs::perms::all, fs::perms(0755));

  auto s = Start();
  EXPECT_EQ(s.kind, startKind::trial);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(Marker()->Starts, 1);
  WriteFile(p.failedExe(), "0.2.89");
  EXPECT_FALSE(*p.confirm("0.2.90"));
  ASSERT_TRUE(p.confirm("0.2.91"));
  EXPECT_FALSE(fs::exists(p.marker()));
  EXPECT_FALSE(fs::exists(p.previousExe()));
  EXPECT_FALSE(fs::exists(p.failedExe()));
  EXPECT_EQ(ReadFile(p.target), "0.2.91");
  EXPECT_EQ(Start().kind, startKind::none);
  EXPECT_FALSE(*p.confirm("0.2.91"));
}

TEST_F(TrialTest, AVersionThatNeverStaysUpIsRolledBackAtTheFourthStart) {
  Install("0.2.91");
  for (int i = 1; i <= 3; ++i) {
    auto s = Start();
    EXPECT_EQ(s.kind, startKind::trial) << i;
    EXPECT_EQ(Marker()->Starts, i);
  }
  auto s = Start();
  EXPECT_EQ(s.kind, startKind::rolledBack);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(ReadFile(p.target), "0.2.90");
  EXPECT_EQ(ReadFile(p.failedExe()), "0.2.91");
  EXPECT_FALSE(fs::exists(p.previousExe()));
  EXPECT_EQ(ReadFile(p.skipFile()), "0.2.91");
  EXPECT_TRUE(p.skipped("0.2.91"));
  EXPECT_FALSE(p.skipped("0.2.92"));

  auto again = Start();  // the previous program, started by the service manager
  EXPECT_EQ(again.kind, startKind::previous);
  EXPECT_FALSE(fs::exists(p.marker()));
  EXPECT_TRUE(p.skipped("0.2.91"));
}

TEST_F(TrialTest, ARollbackThatCannotSwapLeavesTheTrialRunning) {
  ASSERT_TRUE(writeAtomic(p.marker(), R"({"van":"0.2.89","naar":"0.2.90","starts":3,"op":"2026-12-01T10:00:00Z"})"));
  auto s = Start();  // no previous program to go back to
  EXPECT_EQ(s.kind, startKind::trial);
  ASSERT_TRUE(s.err);
  EXPECT_TRUE(s.err->Text().starts_with("terugdraaien mislukt: vorige versie niet gevonden: ")) << s.err->Text();
  EXPECT_EQ(Marker()->Starts, 3) << "the raised count is not written";
  EXPECT_EQ(ReadFile(p.target), "0.2.90");
}

TEST_F(TrialTest, ASkipFileThatCannotBeWrittenIsWrittenLater) {
  Install("0.2.91");
  fs::create_directories(p.skipFile());  // a folder in its place: the write fails
  for (int i = 0; i < 3; ++i) Start();
  auto s = Start();
  EXPECT_EQ(s.kind, startKind::rolledBack);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(ReadFile(p.target), "0.2.90");
  EXPECT_TRUE(p.skipped("0.2.91")) << "the marker holds the failed version meanwhile";

  auto still = Start();
  EXPECT_EQ(still.kind, startKind::previous);
  EXPECT_TRUE(still.err);
  EXPECT_TRUE(fs::exists(p.marker()));
  EXPECT_TRUE(p.skipped("0.2.91"));

  fs::remove(p.skipFile());
  auto later = Start();
  EXPECT_EQ(later.kind, startKind::previous);
  EXPECT_FALSE(later.err);
  EXPECT_FALSE(fs::exists(p.marker()));
  EXPECT_EQ(ReadFile(p.skipFile()), "0.2.91");
}

TEST_F(TrialTest, MarkersThatAreNotATrial) {
  struct Case {
    std::string name;
    std::string marker;
    startKind kind;
    std::string err;
  } cases[] = {
      {"too large", std::string(4097, ' '), startKind::none, "markering te groot"},
      {"unreadable", R"({"van":"0.2.89","naar":"0.2.90"})", startKind::none, "markering onleesbaar: "},
      {"names neither", R"({"van":"0.1.0","naar":"0.1.1","starts":1,"op":"2026-12-01T10:00:00Z"})", startKind::none, ""},
      // The process ended between marker and swap: the running program is still the old one.
      {"swap never done", R"({"van":"0.2.90","naar":"0.2.91","starts":0,"op":"2026-12-01T10:00:00Z"})",
       startKind::previous, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(p.marker(), c.marker);
    auto s = Start();
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.err ? s.err->Text().substr(0, c.err.size()) : "", c.err);
    EXPECT_FALSE(fs::exists(p.marker()));
    EXPECT_EQ(ReadFile(p.target), "0.2.90");
  }
}

TEST_F(TrialTest, SkipFileAndCleanup) {
  struct Case {
    std::string content, version;
    bool skipped;
  } cases[] = {{"0.2.91", "0.2.91", true}, {"0.2.91\r\n", "0.2.91", true}, {"0.2.91", "0.2.92", false},
               {std::string(59, ' ') + "0.2.91", "0.2.91", false}};
  for (const auto& c : cases) {
    WriteFile(p.skipFile(), c.content);
    EXPECT_EQ(p.skipped(c.version), c.skipped) << c.content.size();
  }

  auto lg = OpenLogIn(LogDir(), base::SystemClock());
  ASSERT_TRUE(lg);
  WriteFile(p.previousExe(), "0.2.89");
  ASSERT_TRUE(p.markPending("0.2.89", "0.2.90", base::Time::FromCivil(2026, 1, 1)));
  cleanupOldExe(lg->get());
  EXPECT_TRUE(fs::exists(p.previousExe())) << "kept while a trial is under way";
  p.clearPending();
  cleanupOldExe(lg->get());
  EXPECT_FALSE(fs::exists(p.previousExe()));
  (*lg)->Close();
  EXPECT_NE(ReadFile(LogDir() + "/host.log").find("vorige versie na een update opgeruimd"), std::string::npos);
}

TEST_F(TrialTest, AFailedMovePutsTheRunningProgramBack) {
  const std::string dl = dirs.root() + "/download";
  WriteFile(dl, "0.2.91");
  fs::create_directories(p.target + ".nieuw/x");  // cannot be written to
  auto st = installUpdate(dl, p.target);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("kopiëren: ")) << st.error().Text();
  EXPECT_EQ(ReadFile(p.target), "0.2.90");
}

// When the new program cannot be moved into place, the running one stays (or goes back) under its
// name, and its backup name goes; should the way back fail, both failures are told.
TEST_F(TrialTest, AFailedMoveOfTheNewProgramPutsTheRunningOneBack) {
  const std::string dl = dirs.root() + "/download";
  WriteFile(dl, "0.2.91");
  struct Case {
    const char* name;
    bool moved;         // the move got as far as the rename, and failed after it
    bool previousGone;  // the way back is lost as well
    std::string err;    // the start of the error
  } cases[] = {
      {"move fails", false, false, "installeren: schijf vol"},
      {"move fails after its rename", true, false, "installeren: schijf vol"},
      {"move and way back fail", false, true, "installeren: schijf vol; terugzetten mislukt: rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(p.target, "0.2.90", 0755);
    auto st = installUpdate(dl, p.target, [&](const std::string& from, const std::string& to) -> base::Status {
      EXPECT_EQ(from, p.target + ".nieuw");
      EXPECT_EQ(ReadFile(p.previousExe()), "0.2.90") << "the running program is kept under its backup name first";
      EXPECT_EQ(ReadFile(p.target), "0.2.90") << "and under its own";
      if (c.moved) fs::rename(from, to);
      if (c.previousGone) fs::remove(p.previousExe());
      return base::Fail("schijf vol");
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.err)) << st.error().Text();
    EXPECT_EQ(ReadFile(p.target), "0.2.90");
    EXPECT_FALSE(fs::exists(p.previousExe()));
    EXPECT_EQ(fs::exists(p.target + ".nieuw"), c.previousGone) << "kept only when nothing could be put back";
  }
}

// A program here that starts: a script that prints its version.
void WriteProgram(const std::string& path, const std::string& version) {
  WriteFile(path, "#!/bin/sh\necho " + version + "\n", 0755);
}

// What the program at path prints when it is started; "" when it does not start.
std::string Started(const std::string& path) {
  if (::access(path.c_str(), X_OK) != 0) return "";
  FILE* p = ::popen(path.c_str(), "r");
  if (p == nullptr) return "";
  char buf[64] = {};
  std::string out;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A power cut at any point of a swap, stopped after each of its steps in turn: the unit's path holds a
// program that starts, the new one only with the old one kept under its backup name for the rollback.
TEST_F(TrialTest, APowerCutDuringASwapLeavesAProgramThatStarts) {
  const std::string dl = dirs.root() + "/download";
  WriteProgram(dl, "0.2.91");
  for (int stopAfter = 1;; ++stopAfter) {
    SCOPED_TRACE(fmt::format("update, stopped after step {}", stopAfter));
    WriteProgram(p.target, "0.2.90");
    fs::remove(p.previousExe());
    int steps = 0;
    const bool done = installUpdate(dl, p.target, {}, [&] { return ++steps < stopAfter; }).has_value();
    const std::string runs = Started(p.target);
    EXPECT_TRUE(runs == "0.2.90" || runs == "0.2.91") << "nothing that starts at " << p.target;
    if (runs == "0.2.91") {
      EXPECT_EQ(Started(p.previousExe()), "0.2.90");
    }
    if (done) break;
  }
  for (int stopAfter = 1;; ++stopAfter) {
    SCOPED_TRACE(fmt::format("rollback, stopped after step {}", stopAfter));
    WriteProgram(p.target, "0.2.91");
    WriteProgram(p.previousExe(), "0.2.90");
    fs::remove(p.failedExe());
    int steps = 0;
    rollbackPaths cutting = p;
    cutting.afterStep = [&] { return ++steps < stopAfter; };
    const bool done = cutting.rollback(pendingUpdate{"0.2.90", "0.2.91", 4, "2026-12-01T10:00:00Z"}).has_value();
    const std::string runs = Started(p.target);
    EXPECT_TRUE(runs == "0.2.90" || runs == "0.2.91") << "nothing that starts at " << p.target;
    if (runs == "0.2.91") {
      EXPECT_EQ(Started(p.previousExe()), "0.2.90") << "the way back is kept";
    }
    if (done) {
      EXPECT_EQ(runs, "0.2.90");
      EXPECT_EQ(Started(p.failedExe()), "0.2.91");
      EXPECT_FALSE(fs::exists(p.previousExe()));
      break;
    }
  }
}

// The starts that follow a power cut, as the service manager makes them: each one runs the program at
// the unit's path, and one that rolls back ends the process, so that another follows. Gives what runs
// in the end and the last line a start logged about the update.
struct Settled {
  std::string runs;
  std::string line;
};
// Runs run in a child process that is killed (SIGKILL, as a power cut ends it) right after the
// stopAfter-th step that changed the disk; gives whether it got through all of them and succeeded.
bool RunKilledAfter(int stopAfter, const std::function<bool(const afterStepFunc&)>& run) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    int steps = 0;
    const bool ok = run([&] {
      if (++steps == stopAfter) ::raise(SIGKILL);
      return true;
    });
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) ADD_FAILURE() << "waitpid: " << std::strerror(errno);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return true;
}

Settled StartUntilSettled(const rollbackPaths& p) {
  Settled out;
  for (int i = 0; i < 5; ++i) {
    out.runs = Started(p.target);
    if (out.runs.empty()) return out;
    const startResult s = p.atStart(out.runs);
    if (auto line = startLine(s, out.runs); !line.empty()) out.line = line;
    if (s.kind != startKind::rolledBack) return out;
  }
  ADD_FAILURE() << "rolls back at every start";
  return out;
}

// The update task killed after each step of its swap (0: between the marker and the swap's first step):
// the next start runs a program; the old one says that the update is to be made again, and it can be.
TEST_F(TrialTest, AfterACutUpdateTheNextStartSaysWhatItDoes) {
  const std::string dl = dirs.root() + "/download";
  WriteProgram(dl, "0.2.91");
  for (int stopAfter = 0;; ++stopAfter) {
    SCOPED_TRACE(fmt::format("update, stopped after step {}", stopAfter));
    WriteProgram(p.target, "0.2.90");
    fs::remove(p.previousExe());
    fs::remove(p.target + ".nieuw");
    ASSERT_TRUE(p.markPending("0.2.90", "0.2.91", base::Time::FromCivil(2026, 12, 1, 10)));
    const bool done = stopAfter > 0 && RunKilledAfter(stopAfter, [&](const afterStepFunc& afterStep) {
                        return installUpdate(dl, p.target, {}, afterStep).has_value();
                      });
    const Settled next = StartUntilSettled(p);
    if (next.runs == "0.2.91") {
      EXPECT_EQ(next.line, "nieuwe versie 0.2.91 (was 0.2.90), start 1 van 3; bevestigd na 10m0s zonder herstart");
      EXPECT_EQ(Started(p.previousExe()), "0.2.90");
      if (done) break;
      continue;
    }
    ASSERT_EQ(next.runs, "0.2.90");
    ASSERT_FALSE(done);
    EXPECT_EQ(next.line, "update naar 0.2.91 niet afgemaakt; 0.2.90 draait nog en de update wordt opnieuw geprobeerd");
    EXPECT_FALSE(fs::exists(p.marker()));
    EXPECT_FALSE(p.skipped("0.2.91"));
    // And so it is, over what the cut left.
    ASSERT_TRUE(p.markPending("0.2.90", "0.2.91", base::Time::FromCivil(2026, 12, 1, 11)));
    ASSERT_TRUE(installUpdate(dl, p.target));
    EXPECT_EQ(Started(p.target), "0.2.91");
    EXPECT_EQ(Started(p.previousExe()), "0.2.90");
  }
}

// The fourth start, killed after each step of its rollback (the rename that puts the previous program
// back among them, before the skip file): the starts that follow end with the previous program running, the failed
// version is never installed again, and the last line says so truly.
TEST_F(TrialTest, AfterACutRollbackTheFailedVersionStaysSkipped) {
  for (int stopAfter = 1;; ++stopAfter) {
    SCOPED_TRACE(fmt::format("rollback, stopped after step {}", stopAfter));
    WriteProgram(p.target, "0.2.91");
    WriteProgram(p.previousExe(), "0.2.90");
    fs::remove(p.failedExe());
    fs::remove(p.skipFile());
    ASSERT_TRUE(writeAtomic(p.marker(), R"({"van":"0.2.90","naar":"0.2.91","starts":3,"op":"2026-12-01T10:00:00Z"})"));
    const bool done = RunKilledAfter(stopAfter, [&](const afterStepFunc& afterStep) {
      rollbackPaths killed = p;
      killed.afterStep = afterStep;
      return killed.atStart("0.2.91").kind == startKind::rolledBack;  // the fourth start of 0.2.91
    });
    const Settled next = StartUntilSettled(p);
    EXPECT_EQ(next.runs, "0.2.90");
    EXPECT_EQ(next.line, "versie 0.2.90 draait weer na het terugdraaien van 0.2.91; 0.2.91 wordt overgeslagen");
    EXPECT_TRUE(p.skipped("0.2.91")) << "the failed version would be installed again";
    EXPECT_EQ(Started(p.failedExe()), "0.2.91");
    EXPECT_FALSE(fs::exists(p.previousExe()));
    EXPECT_FALSE(fs::exists(p.marker()));
    EXPECT_EQ(p.atStart("0.2.90").kind, startKind::none);
    EXPECT_TRUE(p.skipped("0.2.91"));
    if (done) break;
  }
}

// The copy of the download never writes through a link at its name: the link's target stays as it
// was, and no file is made where a dangling link points.
TEST_F(TrialTest, ALinkAtTheCopysNameIsNotFollowed) {
  const std::string dl = dirs.root() + "/download";
  WriteFile(dl, "0.2.91");
  const std::string victim = dirs.root() + "/elders";
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    fs::remove(p.target);
    WriteFile(p.target, "0.2.90", 0755);
    fs::remove(p.previousExe());
    fs::remove(victim);
    if (!dangling) WriteFile(victim, "niet van ons", 0600);
    fs::remove(p.target + ".nieuw");
    fs::create_symlink(victim, p.target + ".nieuw");
    ASSERT_TRUE(installUpdate(dl, p.target));
    EXPECT_EQ(ReadFile(p.target), "0.2.91");
    EXPECT_EQ(ReadFile(p.previousExe()), "0.2.90");
    if (dangling) {
      EXPECT_FALSE(fs::exists(victim));
    } else {
      EXPECT_EQ(ReadFile(victim), "niet van ons");
      EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms(0600));
    }
  }
}

TEST(ManifestURL, FromTheServerAddress) {
  struct Case {
    std::string server, want;
  } cases[] = {
      {"wss://srv.example/agent", "https://srv.example/update/manifest.json"},
      {"ws://127.0.0.1:8080/agent?x=1#f", "http://127.0.0.1:8080/update/manifest.json"},
      {"wss://[::1]:9443/agent", "https://[::1]:9443/update/manifest.json"},
      {"https://srv.example/agent", ""},
      {"wss:///agent", ""},
      {"geen url", ""},
  };
  for (const auto& c : cases) {
    auto r = manifestURL(c.server);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.server;
      EXPECT_EQ(r.error().Text(), "serveradres ongeldig");
    } else {
      ASSERT_TRUE(r) << c.server;
      EXPECT_EQ(*r, c.want);
    }
  }
}

// The update task on a fake clock against the harness's server.
class UpdateLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<httpc::testing::HttpServer>();
    ASSERT_TRUE(server->Started());
    fs::create_directories(LogDir());
    fs::create_directories(InstallDir());
    WriteFile(p.target, "program 0.2.90", 0755);
    auto lg = OpenLogIn(LogDir(), clock);
    ASSERT_TRUE(lg);
    log = std::move(*lg);
    auto b = std::make_shared<protocol::Bundle>();
    b->serial = 10;
    b->issued_at = clock.Now().Add(-std::chrono::hours(24));
    b->expires_at = clock.Now().Add(std::chrono::hours(24 * 30));
    b->release_keys = std::vector{protocol::ReleaseKey{"r1", "Ed25519", protocol::Bytes(server->ReleaseKey())}};
    bundle = b;
    env.bundle = [this] { return bundle; };
    env.inSession = [this] {
      std::lock_guard g(mu);
      ++sessionChecks;
      if (sessions.empty()) return false;
      bool v = sessions.front();
      sessions.pop_front();
      return v;
    };
    env.log = log.get();
    env.restart = [this] { restarts++; };
    env.policy = [this] { return trust::Policy{.roots = {}, .min_serial = 0, .now = [this] { return clock.Now(); }}; };
    env.clock = &clock;
    env.runningExe = p.target;
    env.client = httpc::Client{.timeout = std::chrono::seconds(60), .caFile = server->CAFile()};
    serverURL = fmt::format("wss://localhost:{}/agent", server->HttpsURL("").substr(18));
  }
  void Cmd(const std::string& json) { ASSERT_TRUE(server->Command(json)) << json; }
  int Hits(const std::string& route) {
    auto a = server->Command(fmt::format(R"({{"hits":"{}"}})", route));
    return a ? std::atoi(a->substr(a->find(':') + 1).c_str()) : -1;
  }
  // Serves version v of the program: its manifest and its file.
  void Offer(const std::string& v) {
    const std::string content = "program " + v;
    Cmd(fmt::format(R"({{"route":"/files/{}","body":"{}"}})", v, content));
    auto d = trust::crypto::Sha256(content);
    Cmd(fmt::format(
        R"({{"route":"/update/manifest.json","manifest":{{"type":"brindlemark.update","v":1,"product":"brindlemark-host","version":"{}","url":"{}","sha256":"{}","size":{},"created":"2026-12-01T10:00:00Z"}}}})",
        v, server->HttpsURL("/files/" + v), protocol::EncodeB64(std::span<const uint8_t>(d.data(), d.size())),
        content.size()));
  }
  int Checks() {
    std::lock_guard g(mu);
    return sessionChecks;
  }
  // Moves time on by d and waits until the task has made `passes` passes in all and waits again (or
  // has returned).
  void Step(base::Duration d, int checks) {
    clock.Advance(d);
    for (int i = 0; i < 60000; ++i) {
      if ((Checks() >= checks && clock.Waiters() == 1) || done) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the update task did not come round";
  }
  void WaitForFirstSleep() {
    for (int i = 0; i < 60000 && clock.Waiters() == 0 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string LogText() { return ReadFile(LogDir() + "/host.log"); }
  void Run() {
    task = std::jthread([this](std::stop_token st) {
      updateLoop(st, serverURL, env);
      done = true;
    });
  }

  std::unique_ptr<httpc::testing::HttpServer> server;
  testing::ScratchDirs dirs;
  rollbackPaths p = defaultRollbackPaths();
  base::FakeClock clock{base::Time::FromCivil(2026, 12, 10, 12)};
  std::unique_ptr<Log> log;
  std::shared_ptr<const protocol::Bundle> bundle;
  std::mutex mu;
  std::deque<bool> sessions;
  int sessionChecks = 0;
  std::atomic<int> restarts{0};
  std::atomic<bool> done{false};
  updateEnv env;
  std::string serverURL;
  std::jthread task;
};

TEST_F(UpdateLoopTest, ChecksOnScheduleAndSwapsOnlyOutsideSessions) {
  Cmd(R"({"route":"/update/manifest.json","status":404})");
  Run();
  WaitForFirstSleep();
  Step(std::chrono::seconds(299), 0);
  EXPECT_EQ(Hits("/update/manifest.json"), 0);
  Step(std::chrono::seconds(1), 1);
  EXPECT_EQ(Hits("/update/manifest.json"), 1);
  Step(std::chrono::seconds(21599), 1);
  EXPECT_EQ(Hits("/update/manifest.json"), 1);
  Step(std::chrono::seconds(1), 2);
  EXPECT_EQ(Hits("/update/manifest.json"), 2) << "404 means: look again in 6 hours";
  EXPECT_EQ(LogText(), "") << "no update is nothing to log";

  // A session runs: no look at all, and the next one 600 s later.
  Offer("0.2.91");
  {
    std::lock_guard g(mu);
    sessions = {true};
  }
  Step(std::chrono::seconds(21600), 3);
  EXPECT_EQ(Hits("/update/manifest.json"), 2);

  // A version rolled back before is refused with a line of its own.
  WriteFile(p.skipFile(), "0.2.91");
  Step(std::chrono::seconds(600), 4);
  EXPECT_EQ(Hits("/update/manifest.json"), 3);
  EXPECT_NE(LogText().find("update overgeslagen: versie overgeslagen: 0.2.91 (die versie is eerder teruggedraaid; een "
                           "hogere versie wordt wel geïnstalleerd)"),
            std::string::npos)
      << LogText();

  // A session that starts during the download: the download is thrown away.
  Offer("0.2.92");
  {
    std::lock_guard g(mu);
    sessions = {false, true};
  }
  Step(std::chrono::seconds(21600), 6);
  EXPECT_EQ(Hits("/files/0.2.92"), 1);
  EXPECT_TRUE(fs::is_empty(updateDir()));
  EXPECT_FALSE(fs::exists(p.marker()));
  EXPECT_EQ(ReadFile(p.target), "program 0.2.90");

  Step(std::chrono::seconds(599), 6);
  EXPECT_EQ(restarts, 0);
  Step(std::chrono::seconds(1), 8);
  task.join();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(ReadFile(p.target), "program 0.2.92");
  EXPECT_EQ(ReadFile(p.previousExe()), "program 0.2.90");
  EXPECT_TRUE(fs::is_empty(updateDir()));
  auto m = p.loadPending();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->From, "0.2.90");
  EXPECT_EQ((*m)->To, "0.2.92");
  EXPECT_EQ((*m)->Starts, 0);
  EXPECT_NE(LogText().find("update 0.2.92 geïnstalleerd (was 0.2.90); de service herstart, proeftijd 10m0s"),
            std::string::npos)
      << LogText();
}

// Without a trust bundle, or with one that is no longer valid, nothing is fetched until the next look
// 6 hours later; an expired bundle is logged with its reason.
TEST_F(UpdateLoopTest, NoLookWithoutAValidBundle) {
  Offer("0.2.91");
  struct Holder {
    std::mutex mu;
    std::shared_ptr<const protocol::Bundle> current;  // none yet
    void Set(std::shared_ptr<const protocol::Bundle> b) {
      std::lock_guard g(mu);
      current = std::move(b);
    }
  };
  auto holder = std::make_shared<Holder>();
  env.bundle = [holder] {
    std::lock_guard g(holder->mu);
    return holder->current;
  };
  auto expired = std::make_shared<protocol::Bundle>(*bundle);
  expired->expires_at = clock.Now().Add(-std::chrono::hours(1));
  Run();
  WaitForFirstSleep();
  Step(std::chrono::seconds(300), 1);
  EXPECT_EQ(LogText(), "") << "a missing bundle is nothing to log";
  Step(std::chrono::seconds(21599), 1);
  EXPECT_EQ(Checks(), 1) << "the next look waits 6 hours";

  holder->Set(expired);
  Step(std::chrono::seconds(1), 2);
  EXPECT_NE(LogText().find("update overgeslagen: de bundel is niet meer geldig (bundle_expired)"), std::string::npos)
      << LogText();
  Step(std::chrono::seconds(21599), 2);
  EXPECT_EQ(Checks(), 2) << "the next look waits 6 hours";
  EXPECT_EQ(Hits("/update/manifest.json"), 0);

  holder->Set(bundle);
  Step(std::chrono::seconds(1), 3);
  task.join();
  EXPECT_EQ(Hits("/update/manifest.json"), 1);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(ReadFile(p.target), "program 0.2.91");
}

TEST_F(UpdateLoopTest, OnlyTheInstalledProgramUpdatesItself) {
  env.runningExe = dirs.root() + "/elders/brindlemark-host";
  Run();
  task.join();
  EXPECT_EQ(clock.Waiters(), 0);
  EXPECT_NE(LogText().find("updates staan uit: de Host draait niet vanuit " + p.target), std::string::npos) << LogText();
}

TEST_F(UpdateLoopTest, AVersionOnTrialIsNotReplaced) {
  Offer("0.2.93");
  ASSERT_TRUE(p.markPending("0.2.89", "0.2.90", clock.Now()));  // this program is on trial
  Run();
  WaitForFirstSleep();
  Step(std::chrono::seconds(300), 1);
  EXPECT_EQ(Hits("/update/manifest.json"), 0);
  ASSERT_TRUE(*p.confirm("0.2.90"));
  Step(std::chrono::seconds(600), 3);
  task.join();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(ReadFile(p.target), "program 0.2.93");
}

}  // namespace
}  // namespace winhost
