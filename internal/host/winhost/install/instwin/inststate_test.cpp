#include "internal/host/winhost/install/instwin/inststate.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/host/winhost/install/instwin/instwin.h"

namespace winhost {
namespace {

TEST(InstallerState, TextsAreCutToTheirBufferLessOneUnit) {
  const std::u16string longText(2000, u'x');
  instState s;
  s.SetFooter(longText.c_str());
  EXPECT_EQ(s.Footer().size(), kInstFooterUnits - 1);
  s.SetProgress(longText.c_str());
  s.SetResult(1, longText.c_str(), longText.c_str(), longText.c_str(), longText.c_str());
  instTick t = s.Tick();
  ASSERT_TRUE(t.result);
  EXPECT_EQ(std::u16string(t.r.title).size(), kInstTitleUnits - 1);
  EXPECT_EQ(std::u16string(t.r.text).size(), kInstTextUnits - 1);
  EXPECT_EQ(std::u16string(t.r.footer).size(), kInstFooterUnits - 1);
  EXPECT_EQ(std::u16string(t.r.copy).size(), kInstCopyUnits - 1);

  // An absent text counts as empty.
  s.SetResult(0, nullptr, nullptr, nullptr, u"id");
  t = s.Tick();
  EXPECT_EQ(std::u16string(t.r.title), u"");
  EXPECT_EQ(std::u16string(t.r.copy), u"id");
}

TEST(InstallerState, TheTimerShowsProgressUntilAResultWins) {
  instState s;
  EXPECT_FALSE(s.Tick().newContent);
  s.SetProgress(u"stap 1");
  instTick t = s.Tick();
  EXPECT_TRUE(t.newContent);
  EXPECT_FALSE(t.result);
  EXPECT_EQ(t.content, u"stap 1");
  // Picked up once.
  EXPECT_FALSE(s.Tick().newContent);

  // A progress text that comes with the result is not shown; the result page comes at once.
  s.SetProgress(u"stap 2");
  s.SetResult(1, u"klaar", u"tekst", u"", u"");
  t = s.Tick();
  EXPECT_TRUE(t.result);
  EXPECT_FALSE(t.newContent);
  EXPECT_EQ(std::u16string(t.r.title), u"klaar");

  s.Reset();
  t = s.Tick();
  EXPECT_FALSE(t.result);
  EXPECT_FALSE(t.newContent);
}

TEST(InstallerState, TheChoiceIsMadeOnceAndStaysUntilReset) {
  instState s;
  EXPECT_EQ(s.Wait(0), kChoiceNone);
  std::thread later([&] { s.Choose(kChoiceInstall); });
  EXPECT_EQ(s.Wait(60000), kChoiceInstall);
  later.join();
  // The window ending afterwards does not change it, and every later wait returns at once.
  s.Choose(kChoiceClosed);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Wait(600000), kChoiceInstall);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  s.Reset();
  EXPECT_EQ(s.Wait(0), kChoiceNone);
}

// In a process of its own, where nothing made the state yet.
TEST(InstallerStateDeathTest, BeforeTheStateExistsNothingWaitsAndNothingIsStored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        zv_inst_progress(u"x");
        zv_inst_done(1, u"t", u"x", u"", u"");
        const int before = zv_inst_wait_choice(600000);
        const bool made = instStateGet(false) != nullptr;
        std::exit(before == kChoiceNone && !made ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace winhost
