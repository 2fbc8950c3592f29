/*
 * Tests Install, Uninstall and RestartService on a scratch machine: real folders under
 * ScratchDirs, a fake service manager whose services share one FakeManagerState, and a clock whose
 * waits take no real time. The state records the stop, start, config, create and delete calls the
 * routines make, and carries the faults a test asks for. Output collected by Lines is compared to
 * exact text, so order and wording of warnings are checked too. The tests are skipped unless they
 * run as root.
 */
#include "internal/host/winhost/install/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/host/winhost/data/dirsec.h"
#include "internal/host/winhost/install/installdir.h"
#include "internal/host/winhost/install/instlock.h"
#include "internal/host/winhost/install/protect.h"
#include "internal/host/winhost/service/sas.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/system/reg.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

using testing::ReadFile;
using testing::WriteFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects all writes as one string, so a test sees their order.
class Lines final : public agent::Writer {
 public:
  void Write(std::string_view t) override { text += t; }
  std::string text;
};

// A clock whose waits pass at once, moving its time on by what was waited for.
class SteppingClock final : public base::Clock {
 public:
  // Time moves only through WaitFor, from a fixed start.
  base::Time Now() const override { return base::Time::FromUnix(1'800'000'000).Add(mono_); }
  base::Duration Mono() const override { return mono_; }
  bool WaitFor(std::unique_lock<std::mutex>&, std::condition_variable_any&, std::stop_token, base::Duration d,
               const std::function<bool()>& pred) const override {
    // Returns at once after adding the whole wait, so stopService's 49 sleeps move the clock on by
    // 9.8 s.
    mono_ += d;
    return pred();
  }

 private:
  mutable base::Duration mono_{0};
};

// The service manager's view of the one service, with the faults a test asks for.
struct FakeManagerState {
  const base::Clock* clock = nullptr;
  bool exists = false;
  ServiceConfig cfg;
  bool running = false;
  // Set by Stop to the clock's time plus stopTakes; State clears it once that time is reached.
  std::optional<base::Duration> stopAt;  // when a requested stop completes
  base::Duration stopTakes{0};
  bool failRestrict = false;
  bool restricted = false;
  std::optional<std::string> failStart;
  std::optional<std::string> failRecovery;
  std::optional<Recovery> recovery;
  // Only stop, start, config, create and delete are recorded; access-list and recovery calls are
  // not.
  std::vector<std::string> calls;
};

class FakeService final : public Service {
 public:
  explicit FakeService(FakeManagerState& s) : s_(s) {}
  base::Result<ServiceState> State() override {
    // Fails once the service is deleted or when it never existed.
    if (!s_.exists) return base::Fail("service bestaat niet meer");
    if (s_.stopAt) {
      // Until the stop's time is reached the service is pending; at or after it, it is stopped for
      // good.
      if (s_.clock->Mono() < *s_.stopAt) return ServiceState::StopPending;
      s_.stopAt.reset();
      s_.running = false;
    }
    return s_.running ? ServiceState::Running : ServiceState::Stopped;
  }
  base::Status Stop() override {
    s_.calls.push_back("stop");
    // running stays true until State sees the time pass; with stopTakes 0 the next State reports
    // Stopped.
    s_.stopAt = s_.clock->Mono() + s_.stopTakes;
    return {};
  }
  base::Status Start() override {
    // Recorded even when the start is made to fail.
    s_.calls.push_back("start");
    if (s_.failStart) return base::Fail(*s_.failStart);
    s_.running = true;
    return {};
  }
  base::Result<ServiceConfig> Config() override { return s_.cfg; }
  base::Status SetConfig(const ServiceConfig& cfg) override {
    s_.calls.push_back("config");
    s_.cfg = cfg;
    return {};
  }
  base::Status Delete() override {
    s_.calls.push_back("delete");
    s_.exists = false;
    return {};
  }
  base::Status RestrictControl() override {
    if (s_.failRestrict) return base::Fail("toegang geweigerd");
    s_.restricted = true;
    return {};
  }
  base::Status SetRecovery(const Recovery& r) override {
    if (s_.failRecovery) return base::Fail(*s_.failRecovery);
    s_.recovery = r;
    return {};
  }

 private:
  FakeManagerState& s_;
};

class FakeManager final : public ServiceManager {
 public:
  explicit FakeManager(FakeManagerState& s) : s_(s) {}
  base::Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    // Fails for any other name and while no service exists.
    if (name != kServiceName || !s_.exists) return base::Fail("de service bestaat niet");
    return std::unique_ptr<Service>(new FakeService(s_));
  }
  base::Result<std::unique_ptr<Service>> Create(std::string_view name, const ServiceConfig& cfg) override {
    EXPECT_EQ(name, kServiceName);
    s_.calls.push_back("create");
    // A created service exists at once.
    s_.exists = true;
    s_.cfg = cfg;
    return std::unique_ptr<Service>(new FakeService(s_));
  }

 private:
  FakeManagerState& s_;
};

// One scratch machine: folders, the fake manager and the routines' system.
struct Machine {
  testing::ScratchDirs dirs;
  SteppingClock clock;
  FakeManagerState scm;
  installSystem sys;
  Machine() {
    scm.clock = &clock;
    // Each connection gets a new manager over the same state, so later routines see what earlier
    // ones did.
    sys.connect = [this]() -> base::Result<std::unique_ptr<ServiceManager>> {
      return std::unique_ptr<ServiceManager>(new FakeManager(scm));
    };
    // The real program path, so a copied program is this test binary, which tests compare by
    // SHA-256.
    sys.self = ownPath;
    sys.clock = &clock;
  }
  // An installation from earlier: its service running (or stopped) with older settings.
  void existing(base::Duration stopTakes, bool running = true) {
    scm.exists = true;
    scm.running = running;
    scm.stopTakes = stopTakes;
    // A different program path and description, so tests can tell the update's settings apart.
    scm.cfg = installConfig("/elders/oud");
    scm.cfg.description = "oud";
  }
};

// The last two lines of a successful installation: the Ctrl+Alt+Del message and the closing line.
std::string Done() {
  return "Ctrl+Alt+Del op afstand ingeschakeld (alleen voor services).\nGeïnstalleerd in " + installedExe() +
         " en gestart; start voortaan vanzelf met Windows. Log: " + LogDir() + "/host.log\n";
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the folders are given to root";
  }
};

TEST_F(InstallTest, NewInstallation) {
  Machine m;
  Lines out;
  ASSERT_TRUE(Install(out, m.sys)) << out.text;
  EXPECT_EQ(out.text, Done());
  EXPECT_EQ(fileSHA256(installedExe()), fileSHA256(*ownPath()));
  // No stop: there was no service to stop.
  EXPECT_THAT(m.scm.calls, ::testing::ElementsAre("create", "start"));
  EXPECT_EQ(m.scm.cfg, installConfig(installedExe()));
  EXPECT_TRUE(m.scm.restricted);
  ASSERT_TRUE(m.scm.recovery);
  EXPECT_EQ(m.scm.recovery->restarts, (std::vector<std::chrono::seconds>{5s, 5s, 30s}));
  EXPECT_EQ(m.scm.recovery->resetAfter, 86400s);
  EXPECT_TRUE(fs::is_directory(LogDir()));
  EXPECT_TRUE(CheckDir(InstallDir()));
  EXPECT_TRUE(CheckDir(LogDir()));
}

TEST_F(InstallTest, UpdateStopsTheServiceFirstAndWaitsNineSeconds) {
  Machine m;
  // The stop is seen on the 45th poll, at 9.0 s, inside the 9.8 s of polling.
  m.existing(9s);
  fs::create_directories(LogDir());
  WriteFile(LogDir() + "/host.json", "{\"server\":\"wss://elders/agent\"}");
  Lines out;
  ASSERT_TRUE(Install(out, m.sys)) << out.text;
  EXPECT_EQ(out.text, "Bestaande installatie gevonden; die wordt bijgewerkt.\n" + Done());
  EXPECT_THAT(m.scm.calls, ::testing::ElementsAre("stop", "config", "start"));
  EXPECT_GE(m.clock.Mono(), 9s);
  EXPECT_TRUE(m.scm.running);
  EXPECT_EQ(m.scm.cfg, installConfig(installedExe()));
  EXPECT_EQ(ReadFile(LogDir() + "/host.json"), "{\"server\":\"wss://elders/agent\"}");
}

// While another installation or removal holds the machine's lock, neither changes anything: the
// running service goes on, and no file is touched.
TEST_F(InstallTest, OneInstallationAtATime) {
  Machine m;
  m.existing(1s);
  fs::create_directories(LogDir());
  WriteFile(LogDir() + "/host.json", "{\"server\":\"wss://elders/agent\"}");
  // The test holds the lock itself, as another installation would.
  auto other = lockInstallation();
  ASSERT_TRUE(other) << other.error().Text();
  Lines out;
  auto st = Install(out, m.sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kInstallBusy);
  st = Uninstall(out, m.sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kInstallBusy);
  EXPECT_EQ(out.text, "");
  // Connecting creates the fake manager but records nothing, and the lock stops each routine
  // before any call.
  EXPECT_THAT(m.scm.calls, ::testing::IsEmpty());
  EXPECT_TRUE(m.scm.running);
  EXPECT_FALSE(fs::exists(InstallDir()));
  EXPECT_EQ(ReadFile(LogDir() + "/host.json"), "{\"server\":\"wss://elders/agent\"}");

  // Released, the next one goes ahead.
  *other = installLock();
  ASSERT_TRUE(Install(out, m.sys)) << out.text;
  EXPECT_TRUE(m.scm.running);
}

// An installation killed while it copied the program leaves its temporary file beside the program;
// the next installation removes what killed ones left, whether it copies or runs from the installed
// program: only names of that form, a link among them removed without being followed.
TEST_F(InstallTest, NoLeftoversOfAKilledInstallation) {
  // Once copying the program, once with the installed program already running.
  for (bool fromInstalled : {false, true}) {
    SCOPED_TRACE(fromInstalled ? "from the installed program" : "copying");
    Machine m;
    fs::create_directories(InstallDir());
    WriteFile(installedExe(), "de geïnstalleerde versie", 0755);
    const std::string temp = std::string(kProgramName) + ".nieuw-";
    auto leftovers = [&] {
      std::set<std::string> n;
      for (const auto& e : fs::directory_iterator(InstallDir())) {
        if (e.path().filename().string().starts_with(temp)) n.insert(e.path().filename().string());
      }
      return n;
    };
    // Killed while its copy was written.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
      (void)copyChecked(self, installedExe(), [](int) { ::raise(SIGKILL); });
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(leftovers().size(), 1u);
    // A link of that form to a file elsewhere, and names of other forms, which are not ours to remove.
    const std::string elsewhere = m.dirs.root() + "/elders";
    WriteFile(elsewhere, "niet van ons");
    // As the expected set below shows, a six-letter-and-digit suffix is removed, even as a link;
    // suffixes of 3 or 7 characters, one with a dot and another prefix stay.
    fs::create_symlink(elsewhere, InstallDir() + "/" + temp + "Ab3xYz");
    for (const std::string& name : {temp + "abc", temp + "abcdefg", temp + "ab.def", std::string("ander.nieuw-abcdef")}) {
      WriteFile(InstallDir() + "/" + name, "iets");
    }
    // Running from the installed program skips the copy, but leftovers are still removed.
    if (fromInstalled) m.sys.self = [] { return base::Result<std::string>(installedExe()); };
    Lines out;
    auto st = Install(out, m.sys);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(leftovers(), (std::set<std::string>{temp + "abc", temp + "abcdefg", temp + "ab.def"}));
    EXPECT_TRUE(fs::exists(InstallDir() + "/ander.nieuw-abcdef"));
    // The link itself was removed; its target is untouched.
    EXPECT_EQ(ReadFile(elsewhere), "niet van ons");
    if (fromInstalled) {
      EXPECT_EQ(ReadFile(installedExe()), "de geïnstalleerde versie");
    } else {
      EXPECT_EQ(fileSHA256(installedExe()), fileSHA256(*ownPath()));
    }
  }
}

TEST_F(InstallTest, FromTheInstalledProgramNothingIsCopied) {
  Machine m;
  fs::create_directories(InstallDir());
  WriteFile(installedExe(), "de geïnstalleerde versie", 0755);
  // Names the installed program by another spelling of the same path.
  m.sys.self = [] { return base::Result<std::string>(InstallDir() + "/./" + kProgramName); };
  Lines out;
  ASSERT_TRUE(Install(out, m.sys)) << out.text;
  EXPECT_EQ(ReadFile(installedExe()), "de geïnstalleerde versie");
  // Nothing copied, so no temporary file beside it.
  EXPECT_FALSE(fs::exists(installedExe() + ".nieuw"));
}

// Failures before the service is configured leave it as it was: stopped only while waiting, and
// running again afterwards when it ran before; a service that was stopped stays stopped.
TEST_F(InstallTest, FailuresLeaveTheInstallationAsItWas) {
  struct Case {
    const char* name;
    bool running;
    base::Duration stopTakes;
    bool linkedFolder;
    // The expected error and the call list the fake records.
    std::string err;  // <dir> stands for the install folder
    std::vector<std::string> calls;
  } cases[] = {
      {"stopt niet", true, 11s, false, "de service stopt niet binnen 10 seconden", {"stop"}},
      {"koppeling", true, 0s, true, "<dir> is een koppeling naar een andere map; installatie afgebroken",
       {"stop", "start"}},
      {"koppeling, service gestopt", false, 0s, true,
       "<dir> is een koppeling naar een andere map; installatie afgebroken", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.existing(c.stopTakes, c.running);
    const ServiceConfig before = m.scm.cfg;
    const std::string elders = m.dirs.root() + "/elders";
    fs::create_directories(elders);
    if (c.linkedFolder) fs::create_directory_symlink(elders, InstallDir());
    Lines out;
    auto st = Install(out, m.sys);
    ASSERT_FALSE(st);
    std::string want = c.err;
    // Replaces the 5 characters of "<dir>".
    if (auto p = want.find("<dir>"); p != std::string::npos) want.replace(p, 5, InstallDir());
    EXPECT_EQ(st.error().Text(), want);
    EXPECT_THAT(m.scm.calls, ::testing::ElementsAreArray(c.calls));
    EXPECT_EQ(m.scm.cfg, before);
    // Nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(elders)) << "nothing copied";
    EXPECT_FALSE(fs::exists(LogDir()));
    // In the first case the 11 s stop is still pending at 9.8 s, which also counts as not stopped.
    auto state = FakeService(m.scm).State();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state != ServiceState::Stopped, c.running) << "the PC keeps its service as it was";
  }
}

// Recovery actions, the event source and the Ctrl+Alt+Del policy are best effort: each failure is a
// warning, and the service is installed and started all the same.
TEST_F(InstallTest, WarningsDoNotStopTheInstallation) {
  Machine m;
  m.scm.failRecovery = "toegang geweigerd";
  WriteFile(ProgramDataDir() + "/brindlemark-registry", "geen map");  // the registration cannot be made
  ASSERT_TRUE(reg::CreateKey(reg::kLocalMachine, kSASPolicyKey));
  // A value the policy code reports as unknown, so it leaves it as is and warns.
  ASSERT_TRUE(reg::SetValue(reg::kLocalMachine, kSASPolicyKey, kSASPolicyValue,
                            reg::Value{.type = reg::Type::DWord, .num = 7, .str = ""}));
  Lines out;
  ASSERT_TRUE(Install(out, m.sys)) << out.text;
  const std::string done = Done();
  EXPECT_THAT(out.text, ::testing::StartsWith("Let op: herstelacties niet ingesteld: toegang geweigerd\n"
                                              "Let op: bron Brindlemark in het Windows-logboek niet geregistreerd: "
                                              "registratie " + ProgramDataDir() + "/brindlemark-registry/"));
  // The success message of Ctrl+Alt+Del is dropped from Done, since a warning takes its place.
  EXPECT_THAT(out.text, ::testing::EndsWith("\nLet op: Ctrl+Alt+Del op afstand niet ingeschakeld: SoftwareSASGeneration "
                                            "heeft een onbekende waarde; niet veranderd\n" +
                                            done.substr(done.find('\n') + 1)));
  // Three warnings and the closing line.
  EXPECT_EQ(std::count(out.text.begin(), out.text.end(), '\n'), 4) << out.text;
  EXPECT_THAT(m.scm.calls, ::testing::ElementsAre("create", "start"));
  EXPECT_TRUE(m.scm.running);
}

// A start that fails ends the installation with its own words; the service stays installed.
TEST_F(InstallTest, InstalledButNotStarted) {
  Machine m;
  m.scm.failStart = "de start is mislukt (failed, start-limit-hit)";
  Lines out;
  auto st = Install(out, m.sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "geïnstalleerd, maar niet gestart: de start is mislukt (failed, start-limit-hit)");
  // Only the Ctrl+Alt+Del line: the closing line comes after the start.
  EXPECT_EQ(out.text, "Ctrl+Alt+Del op afstand ingeschakeld (alleen voor services).\n");
  // No restart is tried, since the service is new.
  EXPECT_THAT(m.scm.calls, ::testing::ElementsAre("create", "start"));
  EXPECT_TRUE(m.scm.exists);
  EXPECT_FALSE(m.scm.running);
}

TEST_F(InstallTest, RefusedAccessListDeletesOnlyANewService) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "bestaande service" : "nieuwe service");
    Machine m;
    if (existing) m.existing(0s);
    m.scm.failRestrict = true;
    Lines out;
    auto st = Install(out, m.sys);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "rechten van de service: toegang geweigerd");
    EXPECT_EQ(m.scm.exists, existing);
    if (existing) {
      // The closing start comes from the restart of the service that ran before.
      EXPECT_THAT(m.scm.calls, ::testing::ElementsAre("stop", "config", "start"));
    } else {
      // The new service is deleted again.
      EXPECT_THAT(m.scm.calls, ::testing::ElementsAre("create", "delete"));
    }
  }
}

TEST_F(InstallTest, UninstallKeepsDataAndLeftoverPrograms) {
  Machine m;
  Lines out;
  ASSERT_TRUE(Install(out, m.sys));
  // Other files in the folder keep it from being removed.
  WriteFile(InstallDir() + "/brindlemark-host.oud", "vorige", 0755);
  WriteFile(InstallDir() + "/brindlemark-host.mislukt", "mislukt", 0755);
  Lines gone;
  ASSERT_TRUE(Uninstall(gone, m.sys)) << gone.text;
  EXPECT_EQ(gone.text, "Instelling voor Ctrl+Alt+Del teruggezet.\nVerwijderd. Het log blijft staan in " + LogDir() + "\n");
  EXPECT_FALSE(m.scm.exists);
  EXPECT_FALSE(fs::exists(installedExe()));
  EXPECT_EQ(ReadFile(InstallDir() + "/brindlemark-host.oud"), "vorige");
  EXPECT_EQ(ReadFile(InstallDir() + "/brindlemark-host.mislukt"), "mislukt");
  EXPECT_TRUE(fs::is_directory(LogDir()));

  // Without leftovers the folder goes too; without a service there is nothing to remove.
  fs::remove(InstallDir() + "/brindlemark-host.oud");
  fs::remove(InstallDir() + "/brindlemark-host.mislukt");
  // Makes a service exist again; the program is already gone, so its removal gives no warning, and
  // the now empty folder goes too.
  m.scm.exists = true;
  ASSERT_TRUE(Uninstall(gone, m.sys));
  EXPECT_FALSE(fs::exists(InstallDir()));
  // Fails at opening the service, before any file is touched.
  auto st = Uninstall(gone, m.sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "service niet gevonden: de service bestaat niet");
}

// A service that will not stop holds up a restart, but not its removal.
TEST_F(InstallTest, AServiceThatWillNotStop) {
  Machine m;
  m.existing(11s);
  auto st = RestartService(m.sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "de service stopt niet binnen 10 seconden");
  // No start follows a stop that timed out.
  EXPECT_THAT(m.scm.calls, ::testing::ElementsAre("stop"));

  // Without this the pending stop would end 1.2 s into Uninstall's wait; cleared, the service
  // reports Running, gets a new 11 s stop and fails to stop again.
  m.scm.stopAt.reset();
  Lines out;
  ASSERT_TRUE(Uninstall(out, m.sys));
  EXPECT_EQ(out.text, "Let op: de service stopt niet binnen 10 seconden; de service wordt toch verwijderd.\n"
                      "Verwijderd. Het log blijft staan in " + LogDir() + "\n");
  EXPECT_FALSE(m.scm.exists);
}

TEST_F(InstallTest, WithoutServiceManager) {
  Machine m;
  // Each routine must fail at connecting, with the same hint and nothing written.
  m.sys.connect = [] { return base::Result<std::unique_ptr<ServiceManager>>(base::Fail("Operation not permitted")); };
  Lines out;
  for (auto st : {Install(out, m.sys), Uninstall(out, m.sys), RestartService(m.sys)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "servicebeheer (start als Administrator): Operation not permitted");
  }
  EXPECT_EQ(out.text, "");
}

}  // namespace
}  // namespace winhost
