/*
 * Checks that only a thread on the input desktop can capture the screen and send input, and that a
 * file named by an environment variable sets the input desktop's name. Each test sets a
 * one-monitor layout. Each test also holds an InputDesktopGuard, whose destructor clears the
 * variable, ends forced open failures, switches back to "Default" and moves the thread onto it, so
 * the next test starts on the normal desktop.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/agent/vdesk/testing/layout.h"
#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/vdesk/vdesk_window.h"

namespace vdesk {
namespace {

// Declared after the layout in each test, so it is destroyed first and restores the desktop while
// that layout still holds.
struct InputDesktopGuard {
  ~InputDesktopGuard() {
    unsetenv("BRINDLEMARK_VDESK_DESKTOP");
    FailOpenDesktop(false);
    SwitchInputDesktop("Default");
    Desk d = OpenInputDesktop();
    SetThreadDesktop(d);
    CloseDesktop(d);
  }
};

std::string NameOf(Desk d) {
  char16_t buf[65];
  size_t needed = 0;
  if (!GetDesktopName(d, buf, 65, &needed)) return "?";
  // needed counts the terminator, so buf + needed - 1 drops it.
  return std::string(buf, buf + needed - 1);  // ASCII names in these tests
}

Bgra Pixel(int32_t x, int32_t y) {
  uint8_t px[4] = {};
  // On failure it returns {1, 2, 3}, which matches none of the colours the tests expect.
  if (!ScreenCopy(x, y, 1, 1, px, 4)) return Bgra{1, 2, 3};
  return Bgra{px[0], px[1], px[2]};
}
bool Same(Bgra a, Bgra b) { return a.b == b.b && a.g == b.g && a.r == b.r; }

TEST(VirtualDesktops, OnlyTheInputDesktopCapturesAndTakesInput) {
  vdesk::testing::ScopedLayout layout("200x100@0,0:primary");
  InputDesktopGuard guard;
  // A window of the normal desktop, shown over its picture.
  WindowSpec spec;
  spec.cls = "proef";
  spec.rect = Rect{100, 50, 120, 70};
  Window w = CreateWindow(spec);
  std::vector<uint8_t> green(20 * 20 * 4);
  // Each pixel is B 0, G 0xC0, R 0, A 0xFF, so the window shows plain green.
  for (size_t i = 0; i < green.size(); i += 4) green[i + 1] = 0xC0, green[i + 3] = 0xFF;
  ASSERT_TRUE(PresentSurface(w, green.data(), 20, 20, 80));
  ASSERT_TRUE(SetWindowPos(w, std::nullopt, kPosShow));
  // (110, 60) lies inside the window's rect {100, 50, 120, 70}.
  EXPECT_TRUE(Same(Pixel(110, 60), Bgra{0, 0xC0, 0}));

  SwitchInputDesktop("Winlogon");
  EXPECT_FALSE(ThreadOnInputDesktop());
  uint8_t px[4];
  EXPECT_FALSE(ScreenCopy(0, 0, 1, 1, px, 4));  // this thread is still on the normal desktop
  Input move;
  move.flags = kMouseMove;
  move.dx = 5;
  EXPECT_EQ(SendInput(1, &move, sizeof(Input)), 0u);
  EXPECT_EQ(GetLastInputError(), kErrorAccessDenied);

  Desk d = OpenInputDesktop();
  ASSERT_NE(d, 0u);
  EXPECT_EQ(NameOf(d), "Winlogon");
  ASSERT_TRUE(SetThreadDesktop(d));
  CloseDesktop(d);
  EXPECT_EQ(SendInput(1, &move, sizeof(Input)), 1u);
  // The logon desktop's own picture, without the normal desktop's windows.
  EXPECT_TRUE(Same(Pixel(10, 10), SecureDesktopColour("Winlogon")));
  // The window's point shows the secure colour too, because windows are composed only while the
  // input desktop is "Default".
  EXPECT_TRUE(Same(Pixel(110, 60), SecureDesktopColour("Winlogon")));
  DestroyWindow(w);
}

TEST(VirtualDesktops, TheFileNamesTheInputDesktopAndOpeningCanFail) {
  vdesk::testing::ScopedLayout layout("200x100@0,0:primary");
  InputDesktopGuard guard;
  std::string path = ::testing::TempDir() + "/invoerbureaublad";
  std::remove(path.c_str());
  setenv("BRINDLEMARK_VDESK_DESKTOP", path.c_str(), 1);
  EXPECT_EQ(OpenInputDesktop(), 0u);  // no file: no input desktop
  EXPECT_EQ(LastDesktopError(), kErrorFileNotFound);

  std::ofstream(path) << "Beveiligd\n";
  Desk d = OpenInputDesktop();
  ASSERT_NE(d, 0u);
  EXPECT_EQ(NameOf(d), "Beveiligd");
  char16_t small[4];
  size_t needed = 0;
  EXPECT_FALSE(GetDesktopName(d, small, 4, &needed));
  EXPECT_EQ(LastDesktopError(), kErrorInsufficientBuffer);
  // "Beveiligd" has 9 characters, and its terminator makes 10.
  EXPECT_EQ(needed, 10u);
  CloseDesktop(d);
  EXPECT_FALSE(SetThreadDesktop(d));  // closed
  EXPECT_EQ(LastDesktopError(), kErrorInvalidHandle);

  SwitchInputDesktop("Default");  // written to the file
  EXPECT_EQ(InputDesktopName(), "Default");
  FailOpenDesktop(true);
  EXPECT_EQ(OpenInputDesktop(), 0u);
  EXPECT_EQ(LastDesktopError(), kErrorAccessDenied);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vdesk
