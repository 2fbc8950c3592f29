/*
 * Tests of the text log. They cover folder and file modes, the cleaning and stamping of lines, and
 * rotation once the size is above kLogRotateAbove. They also check that planted symbolic links are
 * never written through, for the log and for writeAtomic, and that lines keep the order of their
 * times under concurrent callers. The last test covers the error when the data folder cannot be
 * made; the fixture fixes TZ to UTC, so the local stamps equal the fake clock's civil time.
 */
#include "internal/host/winhost/logs/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/host/winhost/data/atomic.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

using testing::ReadFile;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  testing::ScratchDirs dirs;
  base::FakeClock clock{base::Time::FromCivil(2026, 3, 4, 5, 6, 7)};
};

TEST_F(LogTest, CreatesTheDataFolderAndWritesCleanedLines) {
  auto lg = OpenLogIn(LogDir(), clock);
  ASSERT_TRUE(lg) << lg.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(LogDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((LogDir() + "/host.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  (*lg)->Printf("helper {}: {}", 7, "a\t\nb");
  // Twenty hours after 05:06:07 is 01:06:07 the next day. The expected text also shows the
  // cleaning: the tab and the newline each became a blank, and the 301 x's are cut to 300 with an
  // ellipsis. The Print after Close leaves no line.
  clock.Advance(std::chrono::hours(20));
  (*lg)->Print(std::string(301, 'x'));
  (*lg)->Close();
  (*lg)->Print("na het sluiten");
  EXPECT_EQ(ReadFile(LogDir() + "/host.log"),
            "2026-03-04 05:06:07 helper 7: a  b\n"
            "2026-03-05 01:06:07 " + std::string(300, 'x') + "…\n");
}

TEST_F(LogTest, RotatesOnceTheFileIsAboveTheLimit) {
  ASSERT_TRUE(createPrivateDir(LogDir()));
  const std::string path = LogDir() + "/host.log";
  // The file starts at exactly kLogRotateAbove bytes; OpenLogIn takes that size from fstat, and
  // Print rotates only when the size is strictly above it.
  std::filesystem::resize_file((testing::WriteFile(path, ""), path), kLogRotateAbove);  // exactly 5 MiB
  testing::WriteFile(path + ".1", "oud\n");

  auto lg = OpenLogIn(LogDir(), clock);
  ASSERT_TRUE(lg);
  (*lg)->Print("een");  // at the limit, not above it: appended
  EXPECT_GT(std::filesystem::file_size(path), uintmax_t(kLogRotateAbove));
  EXPECT_EQ(ReadFile(path + ".1"), "oud\n");

  (*lg)->Print("twee");  // the file is above the limit now: rotate first
  // The second Print found the size above the limit, renamed host.log over the old host.log.1 and
  // wrote "twee" to a fresh file. The rotated file is therefore the 5 MiB plus the 24-byte line
  // with "een".
  const std::string rotated = ReadFile(path + ".1");
  EXPECT_EQ(rotated.size(), size_t(kLogRotateAbove) + std::string("2026-03-04 05:06:07 een\n").size());
  EXPECT_TRUE(rotated.ends_with("05:06:07 een\n"));
  EXPECT_EQ(ReadFile(path), "2026-03-04 05:06:07 twee\n");

  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(LogDir())) files += e.path().filename().string().starts_with("host.log");
  EXPECT_EQ(files, 2u);  // host.log and a single host.log.1
}

TEST_F(LogTest, PlantedLinksAreNeverWrittenThrough) {
  ASSERT_TRUE(createPrivateDir(LogDir()));
  const std::string target = dirs.root() + "/van-iemand-anders";
  testing::WriteFile(target, "niet aankomen\n", 0644);

  // host.log as a link: the log does not open.
  ASSERT_EQ(::symlink(target.c_str(), (LogDir() + "/host.log").c_str()), 0);
  auto lg = OpenLogIn(LogDir(), clock);
  // OpenAppend uses O_NOFOLLOW, so the link makes the open fail and the target keeps its text.
  EXPECT_FALSE(lg);
  if (lg) (*lg)->Print("doorgeschreven");

  // A link at the temporary name that atomic writes used before: the writes go to new files of their
  // own, never through it.
  const std::string cfg = LogDir() + "/host.json";
  ASSERT_EQ(::symlink(target.c_str(), (cfg + ".nieuw").c_str()), 0);
  ASSERT_TRUE(writeAtomic(cfg, "{}"));
  ASSERT_TRUE(writeAtomic(cfg, R"({"a":1})"));
  struct stat st {};
  ASSERT_EQ(::lstat(cfg.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(cfg), R"({"a":1})");
  // After both writes, cfg is a regular file of mode 0600 with the second content, and the link's
  // target is untouched.
  EXPECT_EQ(ReadFile(target), "niet aankomen\n");
}

TEST_F(LogTest, LinesStandInTheOrderOfTheirTimes) {
  // The first caller's clock read stalls until another line has reached the file (or a while has
  // passed, when nothing can get past the stalled caller). The second line's time is later.
  struct StallingClock final : base::Clock {
    base::FakeClock inner;
    std::string file;
    mutable std::atomic<int> calls{0};
    mutable std::atomic<bool> stalled{false};
    base::Time Now() const override {
      const base::Time t0 = base::Time::FromCivil(2026, 3, 4, 5, 6, 7);
      // Every call after the first returns a time one second later, so a line stamped with it can
      // stand second only if its time was read after the first line's.
      if (calls++ > 0) return base::Time::FromCivil(2026, 3, 4, 5, 6, 8);
      stalled = true;
      // This allows up to 200 waits of 10 ms, about 2 s. While the first caller holds the lock the
      // second cannot write, so the file stays empty and the wait runs out.
      for (int i = 0; i < 200 && ReadFile(file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return t0;
    }
    base::Duration Mono() const override { return inner.Mono(); }
    bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st,
                 base::Duration d, const std::function<bool()>& pred) const override {
      return inner.WaitFor(lk, cv, st, d, pred);
    }
  } slow;
  slow.file = LogDir() + "/host.log";
  auto lg = OpenLogIn(LogDir(), slow);
  ASSERT_TRUE(lg);
  std::thread first([&] { (*lg)->Print("eerste"); });
  while (!slow.stalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread second([&] { (*lg)->Print("tweede"); });
  first.join();
  second.join();
  // Had the time been read before the lock, "tweede" would reach the file first and end the stall
  // early, reversing these lines.
  EXPECT_EQ(ReadFile(slow.file), "2026-03-04 05:06:07 eerste\n2026-03-04 05:06:08 tweede\n");
}

TEST_F(LogTest, OpenFailsWhenTheFolderCannotBeMade) {
  ::setenv(kProgramDataEnv, (dirs.root() + "/bestaat-niet").c_str(), 1);
  auto lg = OpenLog();
  ASSERT_FALSE(lg);
  // createPrivateDir fails because the parent set in kProgramDataEnv does not exist; the error
  // begins with the folder's path under that parent.
  EXPECT_TRUE(lg.error().Text().starts_with("map " + dirs.root() + "/bestaat-niet/Brindlemark: ")) << lg.error().Text();
}

}  // namespace
}  // namespace winhost
