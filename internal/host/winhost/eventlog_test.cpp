/*
 * Tests the event writer through a file sink named by kEventLogFileEnv, one JSON object per line,
 * with a fake clock driving the throttling of refused sessions. The tests check the sink's lines,
 * the failure lines that reach host.log when the source fails or cannot be opened, and that
 * registering or removing the source twice succeeds.
 */
#include "internal/host/winhost/eventlog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "internal/host/winhost/folders.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;

// Splits on newlines; a trailing newline gives no empty last element.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every entry has the same time and mode, so refusal lines are identical and only the outcome
// differs.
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
    // The variable is set in SetUp, before any test opens an event source, so reports land in this
    // file.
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
  // 25 refusals one minute apart all fall within one hour; the test expects the first 20 written
  // one by one and the other 5 held back.
  for (int i = 0; i < 25; ++i) {
    ev.write(Entry("geweigerd"));
    clock.Advance(1min);
  }
  // After 90 more minutes, the next entry first yields one summary line for the 5 held-back
  // refusals and then its own line: 20 + 1 + 1 = 22.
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
  ev.close();
  // After close(), writes add nothing to the sink, so the count stays at 24.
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
  // Only the first 20 refusals are reported, and each failure adds one host.log line. The
  // summary's failure is not logged, so the ended entry and the update bring the total to 22.
  for (int i = 0; i < 21; ++i) ev.write(Entry("geweigerd"));
  clock.Advance(61min);
  ev.write(Entry("beëindigd"));  // the summary fails silently, the entry's failure is logged
  ev.updated("a", "b");
  auto lines = Lines(ReadFile(LogDir() + "/host.log"));
  EXPECT_EQ(lines.size(), 22u);
  for (const auto& l : lines) EXPECT_TRUE(l.ends_with(" Windows-logboek: logboek vol")) << l;

  // A source that cannot be opened: one line, then a writer that drops everything.
  ::setenv(kEventLogFileEnv, (dirs.root() + "/geen/map/events.jsonl").c_str(), 1);
  // The sink's folder does not exist, so opening fails; the writer logs that once and drops
  // entries, adding exactly one line.
  auto dropped = openEvents(log.get());
  dropped->write(Entry("geweigerd"));
  lines = Lines(ReadFile(LogDir() + "/host.log"));
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_NE(lines[22].find(" Windows-logboek niet te openen: open " + dirs.root() + "/geen/map/events.jsonl: "),
            std::string::npos)
      << lines[22];
  EXPECT_TRUE(lines[22].ends_with("; sessies staan alleen in sessies.log"));
}

TEST_F(EventLogTest, RegistrationTwiceAndRemovalTwice) {
  // Removing an absent source and registering an existing one both count as success.
  EXPECT_TRUE(removeEventSource()) << "removing a source that is not there";
  ASSERT_TRUE(registerEventSource());
  EXPECT_TRUE(registerEventSource());
  EXPECT_TRUE(removeEventSource());
  EXPECT_TRUE(removeEventSource());
}

}  // namespace
}  // namespace winhost
