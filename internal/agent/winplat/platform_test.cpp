/*
 * Tests of the platform against the virtual desktop. Each monitor case installs a layout with
 * ScopedLayout, which rebuilds the monitor table when it starts and again when it ends, and then
 * checks the union rectangle or the numbered monitor list. Other tests check the encoder settings
 * that New reads from the environment and the conversion of UTF-8 into NUL-terminated native text.
 * A layout string gives each monitor as widthxheight@left,top, separated by semicolons, with an
 * optional flag after a colon.
 */
#include "internal/agent/winplat/platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/testing/layout.h"
#include "internal/agent/winplat/wstr.h"

namespace winplat {
namespace {

using testing::ScopedLayout;

// Builds a layout of n monitors of w by h side by side on one row, monitor i starting at x = i*w,
// so Row(2, 8, 6) gives "8x6@0,0;8x6@8,0".
std::string Row(int n, int w, int h) {
  std::string s;
  for (int i = 0; i < n; i++) {
    if (i) s += ";";
    s += std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(i * w) + ",0";
  }
  return s;
}

// Left and top round toward negative infinity to an even value while right and bottom stay as they
// are: -1919 becomes -1920 next to an odd right edge of 1921, and 3,-7 becomes 2,-8 with the
// bottom at max(-7+50, 5+20) = 43.
TEST(Monitors, UnionRoundsLeftAndTopDownToEven) {
  struct Case {
    const char* layout;
    zv_rect want;
  } cases[] = {
      {"1920x1080@-1919,0;1920x1080@1,0", {-1920, 0, 1921, 1080}},
      {"100x50@3,-7:primary;20x20@200,5", {2, -8, 220, 43}},
      {"none", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    ScopedLayout layout(c.layout);
    // Filled with nines so that the empty layout's case shows monitor_union writing zeros rather
    // than leaving the rectangle untouched.
    zv_rect u{9, 9, 9, 9};
    monitor_union(&u);
    EXPECT_EQ(u.left, c.want.left) << c.layout;
    EXPECT_EQ(u.top, c.want.top) << c.layout;
    EXPECT_EQ(u.right, c.want.right) << c.layout;
    EXPECT_EQ(u.bottom, c.want.bottom) << c.layout;
  }
}

TEST(Monitors, ListFollowsTheTable) {
  auto p = New();
  {
    // Seventeen monitors in a row, one more than indexes 0..15 allow: sixteen come back, the last
    // an ordinary 8-pixel-wide screen.
    ScopedLayout layout(Row(17, 8, 6));
    auto mons = p->Monitors();
    ASSERT_EQ(mons.size(), 16u);
    EXPECT_EQ(mons.front().i, 0);
    EXPECT_EQ(mons.back().i, 15);
    EXPECT_EQ(mons.back().w, 8);
  }
  {
    // An unreadable monitor takes no index; the primary flag comes through.
    ScopedLayout layout("10x10@0,0:noinfo;30x20@10,0:primary;40x24@40,0");
    // The noinfo monitor is skipped, so the 30x20 primary takes index 0 and the 40x24 takes 1.
    std::vector<protocol::Monitor> want = {{0, 30, 20, true}, {1, 40, 24, false}};
    EXPECT_EQ(p->Monitors(), want);
  }
  {
    ScopedLayout layout("none");
    EXPECT_TRUE(p->Monitors().empty());
  }
  // With every ScopedLayout gone, the layout is again one 1920x1080 primary screen.
  EXPECT_EQ(p->Monitors(), (std::vector<protocol::Monitor>{{0, 1920, 1080, true}}));
}

TEST(Platform, EncoderSettingsFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    int want;
  } cases[] = {
      {kEnvCpuUsed, nullptr, 8}, {kEnvCpuUsed, "abc", 8}, {kEnvCpuUsed, "17", 8}, {kEnvCpuUsed, " 8", 8},
      {kEnvCpuUsed, "-16", -16}, {kEnvCpuUsed, "+4", 4},  {kEnvCpuUsed, "", 8},   {kEnvCpuUsed, "4 ", 8},
      {kEnvCpuUsed, "-", 8},     {kEnvStatic, "10000", 10000}, {kEnvStatic, "10001", 1}, {kEnvStatic, "-1", 1},
      {kEnvStatic, "0", 0},      {kEnvStatic, "99999999999999999999", 1},
  };
  // Both variables are cleared before each New so that no case's value leaks into the next; spaces
  // on either side, a lone sign, an empty string, values out of range and values too long for an
  // int all keep the default.
  for (const Case& c : cases) {
    unsetenv(kEnvCpuUsed);
    unsetenv(kEnvStatic);
    if (c.value) setenv(c.name, c.value, 1);
    auto p = New();
    // Compared as strings, this picks which of the two settings the case is about.
    int got = std::string(c.name) == kEnvCpuUsed ? p->CpuUsed() : p->StaticThreshold();
    EXPECT_EQ(got, c.want) << c.name << "=" << (c.value ? c.value : "(unset)");
  }
  // Cleared at the end so that later tests in the process see the defaults.
  unsetenv(kEnvCpuUsed);
  unsetenv(kEnvStatic);
}

TEST(Wstr, NativeTexts) {
  auto units = [](const NativeText& t) {
    std::u16string s;
    // Collects the units up to the terminating NUL, exactly what a native call would read.
    for (const char16_t* p = t.get(); *p; p++) s += *p;
    return s;
  };
  // An embedded NUL turns the whole text into one '?', while a stray 0xFF byte becomes U+FFFD and
  // the valid part before it stays.
  EXPECT_EQ(units(wstr(std::string("a\0b", 3))), u"?");
  EXPECT_EQ(units(wstr("Zeë 😀")), u"Zeë 😀");
  EXPECT_EQ(units(wstr("a\xff")), u"a\uFFFD");
  EXPECT_EQ(units(wstr("")), u"");
}

}  // namespace
}  // namespace winplat
