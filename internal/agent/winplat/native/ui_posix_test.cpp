// The session bar and the chat window on the virtual desktop, as the helper and the local user use
// them. The UI thread lives as long as the process, so these tests share it, in order.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/vdesk/vdesk_window.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/ui_posix.h"
#include "internal/agent/winplat/platform.h"
#include "internal/agent/winplat/ui_model.h"
#include "internal/base/clock.h"
#include "internal/base/testing/task_limit.h"
#include "internal/base/utf8.h"

// The font configuration that text layout loads stays for the life of the process, by design of the
// font library; the leak check of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace winplat::ui {
namespace {

constexpr uint32_t kIdleMs = 10000;

void Idle() {
  ASSERT_TRUE(vdesk::WaitIdle(BarWindow(), kIdleMs));
  ASSERT_TRUE(vdesk::WaitIdle(ChatWindow(), kIdleMs));
}

vdesk::Rect RectOf(vdesk::Window w) { return vdesk::GetWindowInfo(w).value().rect; }
bool Shown(vdesk::Window w) { return vdesk::GetWindowInfo(w).value().visible; }
std::string Text(const char* cls, int id) { return ControlText(cls, id).value_or("?"); }

void Click(int x, int y) {
  ASSERT_TRUE(vdesk::LocalMouseMove(x, y));
  ASSERT_TRUE(vdesk::LocalMouseButton(0, true));
  ASSERT_TRUE(vdesk::LocalMouseButton(0, false));
}

void Type(std::string_view text) {
  for (char16_t u : base::ToUTF16(text)) ASSERT_TRUE(vdesk::LocalChar(u));
}

void Key(uint16_t vk) {
  ASSERT_TRUE(vdesk::LocalKey(vk, false));
  ASSERT_TRUE(vdesk::LocalKey(vk, true));
}

// The UI lives as long as the process: each test gives back what it changed of it. The session ends,
// chat stops, the clipboard is no longer shared, the bar is at 96 DPI again, a note the test left has
// run out on the tick count (a held one is moved past it), and the tick count runs again.
class UiTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!BarWindow()) return;  // never started
    zv_ui_chat_stop();
    zv_ui_clip_shared(0);
    zv_ui_ended(u"");
    ASSERT_TRUE(vdesk::PostMessage(BarWindow(), 0x02E0, 96u << 16 | 96u));
    vdesk::HoldTickCount(true);
    vdesk::AdvanceTickCount(kNoteMs);
    Idle();
    vdesk::HoldTickCount(false);
  }
};
class SessionBar : public UiTest {};
class ChatWindowTest : public UiTest {};

// The end button's centre, from the bar's right edge.
void ClickEnd() {
  const auto r = RectOf(BarWindow());
  Click(r.right - 1 - 130 + 60, r.top + 1 + 26);
}

// Before the UI starts, showing the bar does nothing and there is nothing to read. In a process of its
// own: once started, the UI thread lives as long as the process.
TEST(SessionBarDeathTest, ShowBarBeforeStartDoesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (BarWindow()) std::_Exit(2);
        auto p = New();
        p->ShowBar("te vroeg");
        const bool nothing = vdesk::FindWindow(kBarClass) == 0 && !p->ChatInput() && !p->EndRequests();
        std::_Exit(nothing ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionBar, ShowsNameClockNotesAndEndsOnce) {
  auto p = New();
  p->SetClipShared(true);  // before the start, it counts once the bar shows
  ASSERT_TRUE(p->StartBarUI());
  ASSERT_TRUE(p->StartBarUI());  // once is enough
  const auto bar = BarWindow();
  ASSERT_NE(bar, 0u);
  Idle();
  EXPECT_FALSE(Shown(bar));

  vdesk::HoldTickCount(true);  // the clock and the note move only when told
  p->ShowBar("Ans van Hulp");
  Idle();
  ASSERT_TRUE(Shown(bar));
  EXPECT_EQ(RectOf(bar), (vdesk::Rect{(1920 - 702) / 2, 0, (1920 - 702) / 2 + 702, 54}));
  EXPECT_EQ(Text(kBarClass, 103), "Ans van Hulp kijkt mee  \u00b7  00:00:00  \u00b7  klembord gedeeld");
  EXPECT_TRUE(vdesk::GetWindowInfo(bar)->exStyle & vdesk::kExTopmost);

  vdesk::AdvanceTickCount(100ull * 3600 * 1000 + 1000);
  Idle();
  EXPECT_EQ(Text(kBarClass, 103), "Ans van Hulp kijkt mee  \u00b7  100:00:01  \u00b7  klembord gedeeld");

  p->FileNote("Bestand ontvangen");
  Idle();
  EXPECT_EQ(Text(kBarClass, 103), "Ans van Hulp kijkt mee  \u00b7  100:00:01  \u00b7  Bestand ontvangen");
  vdesk::AdvanceTickCount(14999);
  Idle();
  EXPECT_TRUE(Text(kBarClass, 103).ends_with("Bestand ontvangen"));
  vdesk::AdvanceTickCount(1000);  // the next clock tick lays the bar out without the note
  Idle();
  EXPECT_TRUE(Text(kBarClass, 103).ends_with("klembord gedeeld"));

  ClickEnd();
  auto ends = p->EndRequests();
  ASSERT_TRUE(ends.RecvFor(base::SystemClock(), {}, std::chrono::seconds(10)));

  p->SessionEnded("de klant beëindigde de sessie");
  EXPECT_FALSE(Shown(bar));  // at once, without any text
  Idle();
  EXPECT_FALSE(Shown(bar));
  p->SetClipShared(false);

  // A new session shows the bar again with a new clock; chat makes it wider.
  p->ChatStart("Ans");
  p->ShowBar("Ans van Hulp");
  Idle();
  EXPECT_EQ(RectOf(bar).right - RectOf(bar).left, 672);
  EXPECT_EQ(Text(kBarClass, 103), "Ans van Hulp kijkt mee  \u00b7  00:00:00");

  // The operator's message and the user's answer, through the module's queues.
  p->ChatShow("Hallo\nwereld");
  Idle();
  const auto chat = ChatWindow();
  ASSERT_TRUE(Shown(chat));
  EXPECT_EQ(Text(kChatClass, 108), "Ans:\r\nHallo\r\nwereld");
  const auto r = RectOf(chat);
  Click(r.left + 30, r.bottom - 26);
  Type("Goedemiddag");
  Key(0x0D);
  auto lines = p->ChatInput();
  EXPECT_EQ(lines.RecvFor(base::SystemClock(), {}, std::chrono::seconds(10)), "Goedemiddag");
  Idle();
  EXPECT_EQ(Text(kChatClass, 108), "Ans:\r\nHallo\r\nwereld\r\n\r\nU: Goedemiddag");

  p->ChatStop();
  p->SessionEnded("klaar");
  Idle();
  EXPECT_FALSE(Shown(chat));
}

TEST_F(ChatWindowTest, QueueOfTypedLinesAndTheDialogKeys) {
  ASSERT_EQ(zv_ui_start(1), 0);
  const auto chat = ChatWindow();
  const int flashes = ChatFlashes();
  zv_ui_chat_start(u"Chat met Ans");
  Idle();
  EXPECT_EQ(vdesk::GetWindowInfo(chat)->title, "Chat met Ans");

  // The operator's message comes up at the bottom right without taking the keyboard, flashing.
  const std::u16string longText(2000, u'x');
  zv_ui_chat_add(longText.c_str());
  Idle();
  ASSERT_TRUE(Shown(chat));
  EXPECT_EQ(RectOf(chat), (vdesk::Rect{1920 - 16 - 440, 1080 - 16 - 380, 1920 - 16, 1080 - 16}));
  EXPECT_NE(vdesk::GetForegroundWindow(), chat);
  EXPECT_EQ(ChatFlashes(), flashes + 1);
  EXPECT_EQ(Text(kChatClass, 108), std::string(kRemoteMax, 'x'));

  // Eight lines wait; a ninth stays in the input box.
  const auto r = RectOf(chat);
  Click(r.left + 30, r.bottom - 26);
  EXPECT_EQ(vdesk::GetForegroundWindow(), chat);
  for (int i = 1; i <= 9; i++) {
    Type("regel " + std::to_string(i));
    Key(0x0D);
  }
  Idle();
  EXPECT_EQ(Text(kChatClass, 109), "regel 9");
  EXPECT_TRUE(Text(kChatClass, 108).ends_with("\r\n\r\nU: regel 8"));
  EXPECT_EQ(zv_ui_wait_event(0), 3);
  EXPECT_EQ(zv_ui_wait_event(0), 0);
  char16_t small[4];
  ASSERT_EQ(zv_ui_chat_take(small, 4), 1);
  EXPECT_EQ(std::u16string_view(small), u"reg");
  char16_t buf[kLineMax + 1];
  for (int i = 2; i <= 8; i++) {
    ASSERT_EQ(zv_ui_chat_take(buf, kLineMax + 1), 1);
    EXPECT_EQ(base::FromUTF16(buf), "regel " + std::to_string(i));
  }
  EXPECT_EQ(zv_ui_chat_take(buf, kLineMax + 1), 0);

  // Tab moves to "Sturen", and Enter presses it.
  Key(0x09);
  Key(0x0D);
  Idle();
  EXPECT_EQ(Text(kChatClass, 109), "");
  ASSERT_EQ(zv_ui_chat_take(buf, kLineMax + 1), 1);
  EXPECT_EQ(base::FromUTF16(buf), "regel 9");

  // Esc hides the chat window; nothing else changes.
  Key(0x1B);
  Idle();
  EXPECT_FALSE(Shown(chat));

  // Stopped, the window is hidden and emptied, and a typed line stays in the input box.
  zv_ui_chat_add(u"nog een");
  Idle();
  zv_ui_chat_stop();
  Idle();
  EXPECT_FALSE(Shown(chat));
  EXPECT_EQ(Text(kChatClass, 108), "");
  ASSERT_TRUE(vdesk::SetWindowPos(chat, std::nullopt, vdesk::kPosShow));
  Click(r.left + 30, r.bottom - 26);
  Type("te laat");
  Key(0x0D);
  Idle();
  EXPECT_EQ(Text(kChatClass, 109), "te laat");
  EXPECT_EQ(zv_ui_chat_take(buf, kLineMax + 1), 0);
  vdesk::ShowWindow(chat, false);
}

TEST_F(SessionBar, TwoPressesOfTheEndButtonBeforeTheyAreTakenAreOneRequest) {
  ASSERT_EQ(zv_ui_start(1), 0);
  zv_ui_session(u"Ans");
  Idle();
  while (zv_ui_wait_event(0) != 0) {
  }
  ClickEnd();
  ClickEnd();
  Idle();
  EXPECT_EQ(zv_ui_wait_event(0), 1);
  EXPECT_EQ(zv_ui_wait_event(0), 0);
  zv_ui_ended(u"");
  Idle();
}

// The rows of the bar's text column that hold text-coloured pixels, as the person at the PC sees them.
std::vector<int> TextRows(const vdesk::Rect& bar) {
  vdesk::VirtualScreen vs;
  const auto px = vdesk::LocalView(&vs);
  std::vector<int> rows;
  for (int y = bar.top; y < bar.bottom; y++) {
    for (int x = bar.left + 61; x < bar.right - 140; x++) {
      const uint8_t* p = &px[(static_cast<size_t>(y - vs.y) * vs.w + (x - vs.x)) * 4];  // BGRA
      if (p[0] < 110 && p[1] < 90 && p[2] < 90) {
        rows.push_back(y);
        break;
      }
    }
  }
  return rows;
}

TEST_F(SessionBar, ALongNoteIsReadWholeInsideTheBar) {
  ASSERT_EQ(zv_ui_start(1), 0);
  const auto bar = BarWindow();
  vdesk::HoldTickCount(true);
  zv_ui_session(u"Ans van Hulp");
  Idle();
  ASSERT_EQ(RectOf(bar).bottom - RectOf(bar).top, 54);

  zv_ui_note(u"ZEPHORIN heeft uw muis en toetsenbord even geblokkeerd. Druk op Esc om ze terug te krijgen.");
  Idle();
  const auto r = RectOf(bar);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ((r.left + r.right) / 2, 1920 / 2);
  EXPECT_EQ(r.right - r.left, 562);  // the width stays the Part's
  // The note wraps onto lines of its own, every one of them painted inside the bar with the bar's
  // margin below the last.
  const auto rows = TextRows(r);
  ASSERT_FALSE(rows.empty());
  EXPECT_GE(rows.back() - rows.front(), 2 * 15) << "the text shows fewer than three lines";
  EXPECT_LE(rows.back(), r.bottom - 1 - 12);
  EXPECT_TRUE(Text(kBarClass, 103).ends_with("Druk op Esc om ze terug te krijgen."));

  // Once the note is over the bar is one line high again.
  vdesk::AdvanceTickCount(kNoteMs + 1000);
  Idle();
  EXPECT_EQ(RectOf(bar).bottom - RectOf(bar).top, 54) << Text(kBarClass, 103);
  EXPECT_TRUE(Text(kBarClass, 103).ends_with("00:00:16")) << Text(kBarClass, 103);
  EXPECT_EQ(RectOf(bar).right - RectOf(bar).left, 562);
}

TEST_F(SessionBar, ScalesWithTheWindowsDPI) {
  ASSERT_EQ(zv_ui_start(1), 0);
  const auto bar = BarWindow();
  ASSERT_TRUE(vdesk::PostMessage(bar, 0x02E0, 144u << 16 | 144u));
  zv_ui_session(u"Ans");
  Idle();
  EXPECT_EQ(RectOf(bar).bottom - RectOf(bar).top, 78 + 2);
  EXPECT_EQ(RectOf(bar).right - RectOf(bar).left, 840 + 2);
  ASSERT_TRUE(vdesk::PostMessage(bar, 0x02E0, 96u << 16 | 96u));
  zv_ui_ended(u"");
  Idle();
}

// The session bar's start while only `spare` more threads may start (its UI thread's and the thread that
// forwards its events): it fails with no end requests offered, or works, and the process goes on; once
// threads can be made again it works. Run in a process of its own as a user that has no other process.
int barWithTasksLeft(int spare) {
  if (!base::testing::becomeUnusedUser()) return 2;
  auto p = New();
  rlimit was{};
  if (!base::testing::leaveTasks(spare, was)) return 3;
  ::alarm(20);
  const bool started = p->StartBarUI().has_value();
  if (started != static_cast<bool>(p->EndRequests())) return 4;
  if (spare == 0 && started) return 5;
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 3;
  if (!p->StartBarUI() || !p->EndRequests()) return 6;
  return 0;
}

TEST(SessionBarDeathTest, AThreadThatCannotStartFailsTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int spare : {0, 1, 2}) {
    SCOPED_TRACE(spare);
    EXPECT_EXIT(std::_Exit(barWithTasksLeft(spare)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace winplat::ui
