/*
 * Tests of the event writer and its sources. The fixture points kEventLogFileEnv at a scratch
 * file, so each reported event lands there as one JSON line, and it opens a text log in LogDir for
 * failures. The tests check four things: how refusals are capped and summarised; that failing or
 * unopenable sources are reported in host.log; that the real source reaches a system log socket in
 * a private mount namespace; and that registering and removing the source can each be repeated.
 */
#include "internal/host/winhost/logs/eventlog.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;

// Splits on '\n'; a final newline gives no empty last element, so the sizes checked below are
// counts of written lines.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The fixed time is the one the expected event texts quote, so only the outcome varies between
// entries.
agent::LogEntry Entry(std::string outcome) {
  agent::LogEntry e;
  e.Time = "2026-03-04T05:06:07Z";
  e.Mode = "unattended";
  e.Outcome = std::move(outcome);
  return e;
}

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setting the variable before OpenLogIn and before any openEventSource in the tests makes
    // every source opened here write to sink; the namespace test unsets it to get the real source.
    sink = dirs.root() + "/events.jsonl";
    ::setenv(kEventLogFileEnv, sink.c_str(), 1);
    auto lg = OpenLogIn(LogDir(), clock);
    ASSERT_TRUE(lg);
    log = std::move(*lg);
  }
  void TearDown() override { ::unsetenv(kEventLogFileEnv); }

  testing::ScratchDirs dirs;
  base::FakeClock clock;
  std::string sink;
  std::unique_ptr<Log> log;
};

TEST_F(EventLogTest, RefusalFloodThenAcceptedSession) {
  auto el = openEventSource();
  ASSERT_TRUE(el) << el.error().Text();
  events ev(log.get(), std::move(*el), clock);
  // Refusals one minute apart span 24 minutes, all within one hour: only the first 20 become
  // events, and the last 5 are held back.
  for (int i = 0; i < 25; ++i) {
    ev.write(Entry("geweigerd"));
    clock.Advance(1min);
  }
  // This moves the clock to 115 minutes, past the hour of the refusals. The next write therefore
  // first emits the summary of the 5 held back (lines[20]) and then its own event (lines[21]).
  clock.Advance(90min);
  ev.write(Entry("geaccepteerd"));

  auto lines = Lines(ReadFile(sink));
  ASSERT_EQ(lines.size(), 22u);
  const std::string refused =
      R"({"id":102,"type":"warning","text":"Brindlemark: een sessie op deze pc is geweigerd.\r\nSoort: Farreach\r\nTijd (UTC): 2026-03-04T05:06:07Z"})";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i], refused) << i;
  EXPECT_EQ(lines[20],
            R"({"id":102,"type":"warning","text":"Brindlemark: nog 5 geweigerde pogingen in het afgelopen uur zijn niet afzonderlijk gelogd; ze staan in sessies.log."})");
  EXPECT_TRUE(lines[21].starts_with(
      R"({"id":101,"type":"information","text":"Brindlemark: een sessie op deze pc is begonnen.)"))
      << lines[21];

  ev.updated("0.2.90", "0.2.91");
  ev.rolledBack("0.2.90", "0.2.91");
  // After close the writer reports nothing more: the write below adds no line, so only the two
  // update events raise the count from 22 to 24.
  ev.close();
  ev.write(Entry("geaccepteerd"));
  lines = Lines(ReadFile(sink));
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[22],
            R"({"id":104,"type":"information","text":"Brindlemark Host is bijgewerkt van 0.2.90 naar 0.2.91."})");
  EXPECT_EQ(lines[23],
            R"({"id":105,"type":"warning","text":"Brindlemark Host 0.2.91 startte niet goed en is teruggezet naar 0.2.90. Versie 0.2.91 wordt niet opnieuw geïnstalleerd."})");
}

TEST_F(EventLogTest, FailuresGoToTheTextLog) {
  struct Failing final : EventSource {
    base::Status Report(EventType, uint32_t, std::string_view) override { return base::Fail("logboek vol"); }
  };
  events ev(log.get(), std::make_unique<Failing>(), clock);
  // Twenty of these reach the failing source, and each failure becomes one line in host.log; the
  // 21st is over the cap and is not reported.
  for (int i = 0; i < 21; ++i) ev.write(Entry("geweigerd"));
  clock.Advance(61min);
  ev.write(Entry("beëindigd"));  // the summary fails silently, the entry's failure is logged
  ev.updated("a", "b");
  auto lines = Lines(ReadFile(LogDir() + "/host.log"));
  // The 20 refusals, the entry after the hour and the update give 22 failure lines, with none for
  // the summary.
  EXPECT_EQ(lines.size(), 22u);
  for (const auto& l : lines) EXPECT_TRUE(l.ends_with(" Windows-logboek: logboek vol")) << l;

  // A source that cannot be opened: one line, then a writer that drops everything.
  ::setenv(kEventLogFileEnv, (dirs.root() + "/geen/map/events.jsonl").c_str(), 1);
  // The sink's folder does not exist, so opening fails; the writer returned still takes writes but
  // drops them, and the only trace is the single line checked below.
  auto dropped = openEvents(log.get());
  dropped->write(Entry("geweigerd"));
  lines = Lines(ReadFile(LogDir() + "/host.log"));
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_NE(lines[22].find(" Windows-logboek niet te openen: open " + dirs.root() + "/geen/map/events.jsonl: "),
            std::string::npos)
      << lines[22];
  EXPECT_TRUE(lines[22].ends_with("; sessies staan alleen in sessies.log"));
}

// The system log socket of a mount namespace of the test's own, where /dev is an empty tmpfs: the
// events of the real source arrive there and nothing reaches the machine's log. Each datagram goes
// to out, followed by a NUL. Runs in a child process, so the namespace ends with it.
[[noreturn]] void syslogInOwnNamespace(int out) {
  // Exit code 77 means no mount namespace is available and makes the parent skip; 78 to 82 mark
  // the later steps that failed, and the parent then prints what arrived.
  if (::unshare(CLONE_NEWNS) != 0) _exit(77);
  // Every mount is made private before the tmpfs goes over /dev, so the new mount stays in this
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) _exit(77);
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, "/dev/log");
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(78);
  // Each recv waits ten seconds at most, so a datagram that never arrives ends the child with 81
  // instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  ::unsetenv(kEventLogFileEnv);
  auto el = openEventSource();
  if (!el) _exit(79);
  if (!(*el)->Report(EventType::Warning, 102, "Brindlemark: geweigerd.\r\nSoort: Farreach")) _exit(80);
  if (!(*el)->Report(EventType::Information, 101, "begonnen")) _exit(80);
  if (!(*el)->Report(EventType::Error, 7, "100% mis")) _exit(80);
  // The source is destroyed before reading, while the three datagrams stay queued on the bound
  // socket.
  el->reset();
  char buf[4096];
  for (int i = 0; i < 3; ++i) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) _exit(81);
    // A pipe keeps no message bounds, so the NUL after each datagram is what lets the parent split
    // them.
    if (::write(out, buf, size_t(n)) != n || ::write(out, "", 1) != 1) _exit(82);
  }
  _exit(0);
}

TEST(SyslogSource, EventsReachTheSystemLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    syslogInOwnNamespace(p[1]);
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  // Reading ends at end of file, which comes once the child has exited; it needs the parent's own
  // write end closed above, or read would never see it.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << got;

  std::vector<std::string> msgs;
  // Each message runs up to its NUL; any bytes after the last NUL are not taken.
  for (size_t at = 0, nul; (nul = got.find('\0', at)) != std::string::npos; at = nul + 1) {
    msgs.push_back(got.substr(at, nul - at));
  }
  ASSERT_EQ(msgs.size(), 3u);
  // Facility daemon (3): priority 3 * 8 + warning 4, information 6, error 3; a time stamp; the
  // source's name with the process id; the id and type before the text, which is passed unchanged.
  const std::string tag = " Brindlemark[" + std::to_string(pid) + "]: ";
  const std::pair<std::string, std::string> want[] = {
      {"<28>", "gebeurtenis 102 (warning): Brindlemark: geweigerd.\r\nSoort: Farreach"},
      {"<30>", "gebeurtenis 101 (information): begonnen"},
      {"<27>", "gebeurtenis 7 (error): 100% mis"},
  };
  // The tag holds the child's pid, since the source ran in the child; the text after it must match
  // exactly, including the \r\n and the percent sign.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(msgs[i].starts_with(want[i].first)) << msgs[i];
    const auto at = msgs[i].find(tag);
    ASSERT_NE(at, std::string::npos) << msgs[i];
    EXPECT_EQ(msgs[i].substr(at + tag.size()), want[i].second);
  }
}

TEST_F(EventLogTest, RegistrationTwiceAndRemovalTwice) {
  // Removing before any registration must succeed, as must the second registration and the second
  // removal.
  EXPECT_TRUE(removeEventSource()) << "removing a source that is not there";
  ASSERT_TRUE(registerEventSource());
  EXPECT_TRUE(registerEventSource());
  EXPECT_TRUE(removeEventSource());
  EXPECT_TRUE(removeEventSource());
}

}  // namespace
}  // namespace winhost
