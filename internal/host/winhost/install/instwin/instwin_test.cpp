// The installer's windows on a virtual display, driven as the person at the PC would.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/host/winhost/install/instwin/inststate.h"
#include "internal/host/winhost/install/instwin/instwin.h"
#include "internal/host/winhost/install/instwin/testing/driver.h"

// The font configuration that text layout loads stays for the life of the process, by design of the
// font library; the leak check of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace winhost {
namespace {

using testing::Drive;

// Waits (at most 20 s) until the shown window's controls hold want; gives them.
std::string waitShown(const std::string& want) {
  std::string shown;
  // Polls the driver's view of the shown window every 50 ms until the wanted text appears.
  for (int i = 0; i < 400; ++i) {
    shown = Drive("show", 2000);
    if (shown.find(want) != std::string::npos) return shown;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Not fatal. The last view is returned, so the caller's own checks can still report what was on
  // screen.
  ADD_FAILURE() << "never shown: " << want << "\nlast:\n" << shown;
  return shown;
}

// With BM_SHOTS_DIR set, the screen is saved there as name.png.
void screenshot(const std::string& name) {
  const char* dir = std::getenv("BM_SHOTS_DIR");
  if (dir == nullptr || *dir == 0) return;
  // Captures the root window with ImageMagick's import. A failing command fails the test.
  const std::string cmd = "import -window root '" + std::string(dir) + "/" + name + ".png'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

struct promptRun {
  std::future<std::pair<int, std::u16string>> done;
  explicit promptRun(std::u16string prefill) {
    // zv_code_ask blocks in its own loop, so it runs on another thread while the test drives the
    // window. An empty prefill is passed as null.
    done = std::async(std::launch::async, [p = std::move(prefill)] {
      // Zeroed, so a cancelled prompt, which leaves the buffer untouched, reads as an empty
      // answer.
      char16_t answer[64] = {};
      const int r = zv_code_ask(p.empty() ? nullptr : p.c_str(), answer, 64);
      return std::make_pair(r, std::u16string(answer));
    });
  }
  std::pair<int, std::u16string> result() {
    // Gives the prompt 30 seconds to end before the result is taken.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return done.get();
  }
};

TEST(CodePrompt, TypedCapitalsBecomeLowerCaseAndTheFieldHoldsFortyCharacters) {
  promptRun run(u"");
  std::string shown = waitShown("entry:2001:");
  EXPECT_NE(shown.find("label:Typ de code van 8 cijfers die u van ZEPHORIN kreeg, bijvoorbeeld 1234 5678."),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("button:1:aan:Verder"), std::string::npos) << shown;
  EXPECT_NE(shown.find("button:2:aan:Annuleren"), std::string::npos) << shown;
  EXPECT_EQ(Drive("windows"), "Brindlemark Host installeren");
  // Types capitals; onInsertText turns them into lower case as they arrive.
  EXPECT_EQ(Drive("type ABCD-EFGH 2345"), "ok");
  waitShown("entry:2001:abcd-efgh 2345\n");
  screenshot("prompt");
  // 15 typed so far: 25 more fit, the 41st and later do not.
  EXPECT_EQ(Drive("type " + std::string(30, 'Q')), "ok");
  // The 14 characters typed before plus 26 q's make 40, the entry's maximum. The remaining four
  // Q's are dropped, and all the q's arrive in lower case.
  const std::string forty = "abcd-efgh 2345" + std::string(26, 'q');
  waitShown("entry:2001:" + forty + "\n");
  EXPECT_EQ(Drive("key Return"), "ok");
  auto [r, answer] = run.result();
  EXPECT_EQ(r, 1);
  EXPECT_EQ(answer, std::u16string(forty.begin(), forty.end()));
}

TEST(CodePrompt, EnterConfirmsAndEscOrTheCloseBoxCancel) {
  struct ending {
    std::string command;
    int want;
  };
  // Return and the OK button confirm. Esc, the close box and Cancel cancel.
  for (const ending& e : {ending{"key Return", 1}, ending{"key Escape", 0}, ending{"close", 0},
                          ending{"click Annuleren", 0}, ending{"click Verder", 1}}) {
    SCOPED_TRACE(e.command);
    promptRun run(u"1234 5678");
    waitShown("entry:2001:1234 5678\n");
    EXPECT_EQ(Drive(e.command), "ok");
    auto [r, answer] = run.result();
    EXPECT_EQ(r, e.want);
    // A confirm returns the prefill unchanged. A cancel leaves the zeroed buffer empty.
    EXPECT_EQ(answer, e.want == 1 ? u"1234 5678" : u"");
  }
}

TEST(CodePrompt, TheAnswerIsCutToItsBuffer) {
  std::future<std::pair<int, std::u16string>> done = std::async(std::launch::async, [] {
    // An 8-unit buffer takes 7 units and a zero, so the 12-letter prefill is cut to abcdefg.
    char16_t answer[8];
    const int r = zv_code_ask(u"abcdefghijkl", answer, 8);
    return std::make_pair(r, std::u16string(answer));
  });
  waitShown("entry:2001:abcdefghijkl\n");
  EXPECT_EQ(Drive("key Return"), "ok");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(done.get(), std::make_pair(1, std::u16string(u"abcdefg")));
}

std::future<int> runWindow(const char16_t* footer) {
  // Clears the choice and texts of an earlier run before the window starts on its own thread. The
  // footer pointer must outlive the run.
  zv_inst_reset();
  return std::async(std::launch::async, [footer] { return zv_inst_run(footer); });
}

TEST(InstallerWindow, ConsentProgressAndResultWithTheCopyButton) {
  auto run = runWindow(u"Deze pc: pc-1  ·  Brindlemark Host 0.2.90");
  std::string shown = waitShown("button:1001:");
  EXPECT_EQ(Drive("windows"), "Brindlemark Host · ZEPHORIN");
  for (const char* want :
       {"icon:icon-program\nlabel:Farreach van ZEPHORIN installeren\nlabel:Met Brindlemark Host kan ZEPHORIN",
        "button:1001:aan:Installeren\nBrindlemark Host op deze pc zetten en aanmelden bij ZEPHORIN\n",
        "button:2:aan:Annuleren\n", "icon:icon-info\nlabel:Deze pc: pc-1  ·  Brindlemark Host 0.2.90\n"}) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << "\n" << shown;
  }
  // No choice has been made while the consent page is up, so a zero wait returns none.
  EXPECT_EQ(zv_inst_wait_choice(0), kChoiceNone);
  screenshot("page0-consent");

  EXPECT_EQ(Drive("click Installeren"), "ok");
  EXPECT_EQ(zv_inst_wait_choice(10000), kChoiceInstall);
  shown = waitShown("progress\n");
  EXPECT_NE(shown.find("label:Bezig met installeren\nlabel:Een ogenblik geduld...\n"), std::string::npos) << shown;
  // Nothing on the progress page closes the window: the disabled Cancel, Esc, the close box.
  EXPECT_EQ(Drive("click 2"), "uitgeschakeld");
  EXPECT_EQ(Drive("key Escape"), "ok");
  EXPECT_EQ(Drive("close"), "ok");
  // The run is still going after half a second, so the window stayed open.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(Drive("windows"), "Brindlemark Host · ZEPHORIN");

  zv_inst_progress(u"Brindlemark Host installeren in Program Files...");
  waitShown("label:Brindlemark Host installeren in Program Files...\n");
  screenshot("page1-progress");

  zv_inst_done(1, u"Geïnstalleerd en aangemeld", u"Apparaat-ID:   abcd efgh ijkl mnop qrst uv", u"Deze pc: pc-1",
               u"abcdefghijklmnopqrstuv");
  shown = waitShown("label:Geïnstalleerd en aangemeld\n");
  EXPECT_NE(shown.find("icon:icon-program\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("label:Apparaat-ID:   abcd efgh ijkl mnop qrst uv\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("button:1002:aan:Apparaat-ID kopiëren\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("button:8:aan:Sluiten\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("progress"), std::string::npos) << shown;
  screenshot("page2-result");

  EXPECT_EQ(Drive("click 1002"), "ok");
  waitShown("label:Apparaat-ID gekopieerd.\n");
  EXPECT_EQ(Drive("clipboard"), "abcdefghijklmnopqrstuv");
  // Copying does not close the window; only Close does.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(Drive("click Sluiten"), "ok");
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  // Closing the result page keeps the earlier install choice.
  EXPECT_EQ(zv_inst_wait_choice(0), kChoiceInstall);
}

TEST(InstallerWindow, AResultStoredBeforeTheFirstTickReplacesTheProgressPage) {
  auto run = runWindow(nullptr);
  waitShown("button:1001:");
  // Stored while the consent page shows: picked up at the progress page's first tick.
  zv_inst_progress(u"wordt niet getoond");
  // Failure with an empty copy and footer gives an error icon, no copy button and no footer.
  zv_inst_done(0, u"Installeren is niet gelukt", u"kapot", u"", u"");
  EXPECT_EQ(Drive("click 1001"), "ok");
  std::string shown = waitShown("label:Installeren is niet gelukt\n");
  EXPECT_NE(shown.find("icon:icon-error\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("1002"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("icon-info"), std::string::npos) << shown;  // no footer
  EXPECT_EQ(shown.find("wordt niet getoond"), std::string::npos) << shown;
  screenshot("page2-failure");
  EXPECT_EQ(Drive("key Escape"), "ok");
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
}

TEST(InstallerWindow, CancellingTheConsentPageClosesItAndEveryLaterWaitSaysSo) {
  // Return closes too, because Cancel is the default button on the consent page.
  for (const char* how : {"key Escape", "close", "click Annuleren", "key Return"}) {
    SCOPED_TRACE(how);
    auto run = runWindow(u"");
    waitShown("button:1001:");
    EXPECT_EQ(Drive(how), "ok");  // Return presses the default button, Cancel
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    const auto start = std::chrono::steady_clock::now();
    // Asks to wait up to ten minutes. The stored closed choice must return at once, which the next
    // line checks against 60 seconds.
    EXPECT_EQ(zv_inst_wait_choice(600000), kChoiceClosed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
}

TEST(InstallerWindow, MessageWindow) {
  // Shows the message once with each icon kind. Each must return 8, whether closed by the button
  // or by Esc.
  for (int error : {0, 1}) {
    auto done = std::async(std::launch::async, [error] {
      return zv_inst_message(error, u"Niet geïnstalleerd", u"Windows gaf geen toestemming.");
    });
    std::string shown = waitShown("label:Niet geïnstalleerd\nlabel:Windows gaf geen toestemming.\n");
    EXPECT_NE(shown.find(error ? "icon:icon-error" : "icon:icon-program"), std::string::npos) << shown;
    if (error == 0) screenshot("message");
    EXPECT_EQ(Drive(error ? "key Escape" : "click Sluiten"), "ok");
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get(), 8);
  }
}

// Without a display there are no windows: the prompt gives -1, the installer window -1 with the
// choice 2, and a message goes to standard error.
TEST(InstallerWindowDeathTest, NoDisplay) {
  // Threadsafe style re-runs the test binary for the child, so GTK initialises anew there after
  // the display variables are removed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only when every call took its no-display path. The expected output checks
  // that the message text reached standard error.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        char16_t answer[64];
        const int ask = zv_code_ask(u"", answer, 64);
        zv_inst_reset();
        const int run = zv_inst_run(u"");
        const int choice = zv_inst_wait_choice(0);
        const int msg = zv_inst_message(1, u"Installeren is niet gelukt", u"geen scherm");
        std::exit(ask == -1 && run == -1 && choice == kChoiceClosed && msg == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "geen scherm");
}

}  // namespace
}  // namespace winhost
