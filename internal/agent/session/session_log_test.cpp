#include "internal/agent/session/session_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/agent/testing/lines_writer.h"
#include "internal/protocol/json.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sessionlog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "data" / "sessies.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<SessionLog> Open() { return openSessionLog(path_, out_, clock_); }

  std::string Read(int64_t from = 0) const {
    std::ifstream f(path_, std::ios::binary);
    f.seekg(from);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void WriteFile(const std::string& content) const {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << content;
  }

  static LogEntry Refusal(std::string detail = "") {
    return LogEntry{.Operator = "op-1", .Credential = "sleutel", .Mode = "unattended", .Outcome = "geweigerd",
                    .Reason = "consent_denied", .Check = "C12", .Detail = std::move(detail)};
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<testing::LinesWriter> out_ = std::make_shared<testing::LinesWriter>();
  base::FakeClock clock_{base::Time::FromCivil(2026, 6, 1, 12, 0, 0)};
  std::vector<LogEntry> hookSeen;
};

TEST_F(SessionLogTest, WritesOneJSONLineAndOneConsoleLinePerEntry) {
  auto log = Open();
  EXPECT_EQ(out_->Text(), "");  // a new file: nothing to report
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  log->Add({.Outcome = "geaccepteerd"});
  log->Add({.Operator = "ann@example.nl", .Credential = "Ann \"laptop\"", .Mode = "unattended",
            .Outcome = "geweigerd", .Reason = "busy", .Detail = "<bezet> & druk"});
  log->Add({.Operator = "ann@example.nl", .Credential = "k", .Outcome = "beëindigd", .Detail = "operator",
            .SessionID = "AAECAwQFBgcICQoLDA0ODw", .Duration = "1h2m3s"});

  EXPECT_EQ(Read(),
            "{\"time\":\"2026-06-01T12:00:00Z\",\"operator\":\"\",\"credential\":\"\",\"mode\":\"attended\","
            "\"outcome\":\"geaccepteerd\"}\n"
            "{\"time\":\"2026-06-01T12:00:00Z\",\"operator\":\"ann@example.nl\",\"credential\":\"Ann \\\"laptop\\\"\","
            "\"mode\":\"unattended\",\"outcome\":\"geweigerd\",\"reason\":\"busy\","
            "\"detail\":\"\\u003cbezet\\u003e \\u0026 druk\"}\n"
            "{\"time\":\"2026-06-01T12:00:00Z\",\"operator\":\"ann@example.nl\",\"credential\":\"k\","
            "\"mode\":\"attended\",\"outcome\":\"beëindigd\",\"detail\":\"operator\","
            "\"session_id\":\"AAECAwQFBgcICQoLDA0ODw\",\"duration\":\"1h2m3s\"}\n");
  EXPECT_EQ(out_->Text(),
            "[logboek] 2026-06-01T12:00:00Z geaccepteerd\n"
            "[logboek] 2026-06-01T12:00:00Z geweigerd operator=ann@example.nl sleutel=\"Ann \\\"laptop\\\"\" "
            "reden=busy ()\n"
            "[logboek] 2026-06-01T12:00:00Z beëindigd operator=ann@example.nl sleutel=\"k\" duur=1h2m3s\n");
}

TEST_F(SessionLogTest, KeepsTheNewestThousandInMemory) {
  SessionLog log(nullptr, clock_);
  for (int i = 0; i < 1001; ++i) log.Add({.Outcome = "geweigerd", .Detail = std::to_string(i)});
  const auto held = log.Entries();
  ASSERT_EQ(held.size(), 1000u);
  EXPECT_EQ(held.front().Detail, "1");
  EXPECT_EQ(held.back().Detail, "1000");
  EXPECT_EQ(held.back().Mode, "attended");
  EXPECT_EQ(held.back().Time, "2026-06-01T12:00:00Z");
}

TEST_F(SessionLogTest, AFullFileGetsOneMarkerInsteadOfRefusals) {
  const std::string marker =
      "{\"time\":\"2026-06-01T12:00:00Z\",\"operator\":\"\",\"credential\":\"\",\"mode\":\"unattended\","
      "\"outcome\":\"geweigerd\",\"reason\":\"log_full\","
      "\"detail\":\"het logboek is vol; verdere weigeringen staan niet in dit bestand\"}\n";
  auto encoded = [](LogEntry e) {
    e.Time = "2026-06-01T12:00:00Z";
    return protocol::ToJSON(e);
  };
  const int64_t len = int64_t(encoded(Refusal()).size());  // without the line feed
  LogEntry big = Refusal(".");
  big.Detail += std::string(300 - encoded(big).size(), '.');
  ASSERT_EQ(encoded(big).size(), 300u);

  struct Case {
    std::string name;
    int64_t fileSize;
    LogEntry refusal;
    bool refusalWritten;
  };
  const std::vector<Case> cases = {
      {"one byte short of the cap", kSessionLogCap - len - 1, Refusal(), true},
      {"reaching the cap exactly", kSessionLogCap - len, Refusal(), false},
      {"a file of 16,777,000 bytes and a 300-byte refusal", 16'777'000, big, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(std::string(size_t(c.fileSize), 'x'));
    auto log = Open();
    hookSeen.clear();
    log->SetHook([this](const LogEntry& e) { hookSeen.push_back(e); });

    log->Add(c.refusal);
    std::string tail = Read(c.fileSize);
    if (c.refusalWritten) {
      EXPECT_EQ(tail, encoded(c.refusal) + "\n");
      continue;
    }
    EXPECT_EQ(tail, marker);
    log->Add(Refusal("tweede"));
    EXPECT_EQ(Read(c.fileSize), marker);
    log->Add({.Operator = "op-1", .Mode = "unattended", .Outcome = "geaccepteerd"});
    const std::string accepted =
        "{\"time\":\"2026-06-01T12:00:00Z\",\"operator\":\"op-1\",\"credential\":\"\",\"mode\":\"unattended\","
        "\"outcome\":\"geaccepteerd\"}\n";
    EXPECT_EQ(Read(c.fileSize + int64_t(marker.size())), accepted);
    // The hook and the console see the entries themselves, never the marker.
    ASSERT_EQ(hookSeen.size(), 3u);
    EXPECT_EQ(hookSeen[0].Detail, c.refusal.Detail);
    EXPECT_EQ(hookSeen[0].Time, "2026-06-01T12:00:00Z");
    EXPECT_EQ(hookSeen[1].Detail, "tweede");
    EXPECT_EQ(out_->Text().find("log_full"), std::string::npos);

    // A restart forgets the marker was written: the first refusal writes another.
    log.reset();
    auto again = Open();
    again->Add(Refusal());
    EXPECT_EQ(Read(c.fileSize + int64_t(marker.size() + accepted.size())), marker);
  }
}

TEST_F(SessionLogTest, PruneDropsOldLinesAndKeepsTheRestByteForByte) {
  // The clock stands at 2026-06-01T12:00:00Z, so the cutoff is 2025-06-01T12:00:00Z.
  const std::vector<std::string> keep = {
      "{\"time\":\"2025-06-01T12:00:01Z\",\"outcome\":\"geaccepteerd\"}",
      "niet eens json",
      "{\"time\":\"1 januari 2020\",\"outcome\":\"geweigerd\"}",
      "{\"time\":2020,\"outcome\":\"geweigerd\"}",
      "{\"time\":\"2023-02-29T00:00:00Z\"}",  // no such day
      "{\"time\":\"2020-01-01t00:00:00z\"}",
      "{\"outcome\":\"geweigerd\",  \"Time\" : \"2026-01-01T00:00:00+01:00\" }",
      "[\"2020-01-01T00:00:00Z\"]",
      "{\"time\":\"2025-06-01T12:00:00Z\"}",  // exactly at the cutoff
  };
  const std::vector<std::string> old = {
      "{\"time\":\"2025-06-01T11:59:59Z\",\"outcome\":\"geaccepteerd\"}",
      "{\"TIME\":\"2025-06-01T13:59:59.9+02:00\"}",
      "{\"time\":\"2026-01-01T00:00:00Z\",\"time\":\"2019-01-01T00:00:00Z\"}",  // the last one counts
  };
  // Pieces of nothing but white space are dropped, also when that white space is not ASCII (a no-break
  // space, a line separator).
  std::string file = old[0] + "\n  \n\xC2\xA0\n\xE2\x80\xA8 \t\n" + keep[0] + "\n" + keep[1] + "\r\n" + old[1] + "\n";
  for (size_t i = 2; i < keep.size(); ++i) file += keep[i] + (i + 1 < keep.size() ? "\n" : "");
  file.insert(file.size() - keep.back().size(), old[2] + "\n");
  WriteFile(file);

  auto log = Open();
  EXPECT_EQ(out_->Text(), "3 regels ouder dan de bewaartermijn uit het logboek verwijderd.\n");
  std::string want;
  for (size_t i = 0; i < keep.size(); ++i) want += keep[i] + (i == 1 ? "\r\n" : "\n");
  EXPECT_EQ(Read(), want);  // blank lines gone, the unterminated last line ended
  EXPECT_FALSE(fs::exists(path_ + ".nieuw"));

  // Nothing to remove: the file is not rewritten, blank lines and all.
  log->Add({.Outcome = "geaccepteerd"});
  std::ofstream(path_, std::ios::app) << "\n\n";
  const std::string before = Read();
  struct stat st1 {}, st2 {};
  ASSERT_EQ(::stat(path_.c_str(), &st1), 0);
  auto none = log->Prune();
  EXPECT_EQ(none.removed, 0);
  EXPECT_FALSE(none.err.has_value());
  ASSERT_EQ(::stat(path_.c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(Read(), before);

  // A day later the first kept line and the one at the old cutoff are due; the log goes on
  // writing to the new file.
  clock_.Advance(std::chrono::hours(24));
  auto pruned = log->Prune();
  EXPECT_EQ(pruned.removed, 2);
  EXPECT_FALSE(pruned.err.has_value());
  log->Add({.Outcome = "geweigerd"});
  const std::string now = Read();
  EXPECT_TRUE(now.starts_with("niet eens json\r\n{\"time\":\"1 januari")) << now.substr(0, 100);
  EXPECT_TRUE(now.ends_with("\"outcome\":\"geweigerd\"}\n"));
  EXPECT_EQ(now.find("\n\n"), std::string::npos);
  struct stat st3 {};
  ASSERT_EQ(::stat(path_.c_str(), &st3), 0);
  EXPECT_EQ(st3.st_mode & 0777, 0600u);
}

TEST_F(SessionLogTest, AFileGrownPastTheCapIsStillPruned) {
  // Acceptances are written whatever the size, so the file can pass the cap. Once its lines are old
  // they must still go, and refusals must come back when it is below the cap again.
  const std::string line = "{\"time\":\"2026-05-01T00:00:00Z\",\"outcome\":\"geaccepteerd\",\"detail\":\"" +
                           std::string(200, 'a') + "\"}\n";
  std::string content;
  while (content.size() <= size_t(kSessionLogCap)) content += line;
  const std::string tooLong = std::string(100'000, 'z') + "\n";  // no entry of ours: kept whole
  WriteFile(content + tooLong);

  auto log = Open();
  EXPECT_EQ(out_->Text(), "");
  log->Add(Refusal("weg"));
  EXPECT_EQ(Read().find("\"weg\""), std::string::npos);
  EXPECT_NE(Read().find("log_full"), std::string::npos);

  clock_.Advance(std::chrono::hours(24 * 400));
  auto pruned = log->Prune();
  EXPECT_FALSE(pruned.err.has_value()) << pruned.err->Text();
  EXPECT_EQ(pruned.removed, int(content.size() / line.size()) + 1);  // the marker too
  EXPECT_EQ(Read(), tooLong);
  log->Add(Refusal("terug"));
  EXPECT_NE(Read().find("\"terug\""), std::string::npos);
}

TEST_F(SessionLogTest, WithoutAFileEntriesStillReachConsoleAndHook) {
  // Empty path: no file, no messages, nothing to prune or close.
  auto none = openSessionLog("", out_, clock_);
  EXPECT_EQ(none->Prune().removed, 0);
  EXPECT_TRUE(none->Close().has_value());

  // A folder that cannot be made (a file is in its place).
  WriteFile("");
  const std::string blocked = path_ + "/sub/sessies.log";
  auto log = openSessionLog(blocked, out_, clock_);
  EXPECT_TRUE(out_->Text().ends_with("Let op: het logboek " + blocked +
                                     " is niet te openen; sessies worden alleen hier getoond.\n"))
      << out_->Text();
  std::vector<std::string> seen;
  log->SetHook([&](const LogEntry& e) { seen.push_back(e.Outcome); });
  log->Add({.Outcome = "geaccepteerd"});
  EXPECT_EQ(seen, std::vector<std::string>{"geaccepteerd"});
  EXPECT_TRUE(out_->Text().ends_with("[logboek] 2026-06-01T12:00:00Z geaccepteerd\n"));
  EXPECT_EQ(log->Prune().removed, 0);

  // After Close, only memory, console and hook.
  fs::remove(path_);
  auto closing = Open();
  closing->Add({.Outcome = "geaccepteerd"});
  EXPECT_TRUE(closing->Close().has_value());
  closing->Add({.Outcome = "geweigerd"});
  EXPECT_EQ(Read().find("geweigerd"), std::string::npos);
  EXPECT_EQ(closing->Entries().size(), 2u);
}

TEST_F(SessionLogTest, ConcurrentAddsLoseNothingAndNeverInterleave) {
  auto log = Open();
  std::mutex mu;
  std::map<int, std::vector<int>> hooked;  // per writer, in hook order
  // The hook runs outside the log's lock: a slow hook must not hold up the other writers' lines,
  // and a hook may add to the log itself without deadlock.
  log->SetHook([&](const LogEntry& e) {
    if (e.Outcome == "privacymodus") return;
    const int w = std::stoi(e.Operator), n = std::stoi(e.Detail);
    {
      std::lock_guard lk(mu);
      hooked[w].push_back(n);
    }
    if (n % 50 == 0) log->Add({.Operator = e.Operator, .Outcome = "privacymodus", .Detail = e.Detail});
  });
  constexpr int kWriters = 16, kEach = 200;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int n = 0; n < kEach; ++n) {
          log->Add({.Operator = std::to_string(w), .Outcome = "geweigerd", .Detail = std::to_string(n) +
                                                                                     std::string(size_t(n % 7) * 300, ' ')});
        }
      });
    }
  }
  std::istringstream lines(Read());
  std::string line;
  std::map<int, std::vector<int>> written, fromHook;
  int count = 0;
  while (std::getline(lines, line)) {
    LogEntry e;
    ASSERT_TRUE(protocol::DecodeStrict(line, e).has_value()) << line.substr(0, 200);
    (e.Outcome == "privacymodus" ? fromHook : written)[std::stoi(e.Operator)].push_back(std::stoi(e.Detail));
    ++count;
  }
  EXPECT_EQ(count, kWriters * (kEach + kEach / 50));
  std::vector<int> inOrder(kEach);
  for (int n = 0; n < kEach; ++n) inOrder[size_t(n)] = n;
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(written[w], inOrder) << w;
    EXPECT_EQ(hooked[w], inOrder) << w;
    EXPECT_EQ(fromHook[w], (std::vector<int>{0, 50, 100, 150})) << w;
  }

  // A hook that logs again from inside the hook.
  log->SetHook([&](const LogEntry& e) {
    if (e.Outcome != "privacymodus") log->Add({.Outcome = "privacymodus"});
  });
  log->Add({.Outcome = "geaccepteerd"});
  EXPECT_TRUE(Read().ends_with("\"outcome\":\"privacymodus\"}\n"));
}

TEST_F(SessionLogTest, PlantedLinksAreNeverWrittenThrough) {
  const std::string target = (dir_ / "van-iemand-anders").string();
  std::ofstream(target) << "niet aankomen\n";
  fs::create_directories(fs::path(path_).parent_path());

  // The log itself as a link: the log works without its file.
  fs::create_symlink(target, path_);
  {
    auto log = Open();
    log->Add({.Outcome = "geaccepteerd"});
    EXPECT_NE(out_->Text().find("is niet te openen"), std::string::npos) << out_->Text();
  }
  fs::remove(path_);

  // The pruning pass's temporary file as a link: a new file takes its place.
  WriteFile("{\"time\":\"2020-01-01T00:00:00Z\"}\n{\"time\":\"2026-05-01T00:00:00Z\"}\n");
  fs::create_symlink(target, path_ + ".nieuw");
  auto pruned = PruneSessionLogFile(path_, base::Time::FromCivil(2025, 6, 1));
  ASSERT_TRUE(pruned) << pruned.error().Text();
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(Read(), "{\"time\":\"2026-05-01T00:00:00Z\"}\n");
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_ + ".nieuw")));

  std::ifstream in(target);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "niet aankomen\n");
}

}  // namespace
}  // namespace agent
