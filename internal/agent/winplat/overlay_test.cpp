#include "internal/agent/winplat/overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "internal/agent/vdesk/paint.h"
#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/vdesk/vdesk_window.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/native_posix.h"
#include "internal/agent/winplat/native/sysinfo.h"
#include "internal/agent/winplat/platform.h"
#include "internal/agent/winplat/testing/layout.h"

namespace winplat {
namespace {

namespace paint = vdesk::paint;

using native::OverlayStrokes;
using native::OverlayWindow;
using native::PrivacyWindow;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb kRed{230, 30, 40}, kYellow{250, 200, 0}, kGreen{20, 170, 60}, kBlue{30, 110, 230};

// The local view (or the captured picture) with its origin.
struct Picture {
  vdesk::VirtualScreen vs;
  std::vector<uint8_t> px;
  Rgb At(int32_t x, int32_t y) const {
    const uint8_t* p = &px[(static_cast<size_t>(y - vs.y) * static_cast<size_t>(vs.w) + static_cast<size_t>(x - vs.x)) * 4];
    return Rgb{p[2], p[1], p[0]};
  }
};
Picture Local() {
  Picture p;
  p.px = vdesk::LocalView(&p.vs);
  return p;
}
Picture Captured() {
  Picture p;
  p.vs = vdesk::GetVirtualScreen();
  p.px.resize(static_cast<size_t>(p.vs.w) * static_cast<size_t>(p.vs.h) * 4);
  EXPECT_TRUE(vdesk::ScreenCopy(p.vs.x, p.vs.y, p.vs.w, p.vs.h, p.px.data(), static_cast<size_t>(p.vs.w) * 4));
  return p;
}

void Idle(uintptr_t w) { ASSERT_TRUE(vdesk::WaitIdle(w, 20000)); }
bool Visible(uintptr_t w) { return vdesk::GetWindowInfo(w)->visible; }

// The overlay's clock is held: time moves only when the test says so.
class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    vdesk::HoldTickCount(true);
    ASSERT_EQ(zv_ov_point(0, 0, 0), 0);  // starts the overlay
    zv_ov_clear();
    Idle(OverlayWindow());
  }
  void TearDown() override {
    zv_ov_clear();
    Idle(OverlayWindow());
    vdesk::HoldTickCount(false);
  }
  // Moves the tick on and refreshes the overlay (as its timer does every 100 ms).
  static void Advance(uint64_t ms) {
    vdesk::AdvanceTickCount(ms);
    vdesk::PostMessage(OverlayWindow(), vdesk::kWmApp + 1);
    Idle(OverlayWindow());
  }
};

TEST_F(Overlay, StrokeLimitsAndAges) {
  testing::ScopedLayout layout("200x100@0,0:primary");
  std::vector<int32_t> pts(66, 65535);
  EXPECT_EQ(zv_ov_line(pts.data(), 33, 0), -1);
  EXPECT_EQ(zv_ov_line(pts.data(), 0, 0), -1);
  EXPECT_TRUE(OverlayStrokes().empty());
  EXPECT_EQ(zv_ov_line(pts.data(), 32, 0), 0);
  ASSERT_EQ(OverlayStrokes().size(), 1u);
  EXPECT_EQ(OverlayStrokes()[0].size(), 64u);
  EXPECT_EQ(OverlayStrokes()[0][0], 199);  // 65535 maps onto the last pixel
  EXPECT_EQ(OverlayStrokes()[0][1], 99);

  // 2001 strokes: the first (of 2 points) is gone, the second (of 3) is now the oldest.
  zv_ov_clear();
  for (int i = 0; i < 2001; i++) ASSERT_EQ(zv_ov_line(pts.data(), i == 0 ? 2 : i == 1 ? 3 : 1, 0), 0);
  auto strokes = OverlayStrokes();
  ASSERT_EQ(strokes.size(), 2000u);
  EXPECT_EQ(strokes[0].size(), 6u);

  // A stroke of 7999 ms still shows; at 8000 ms it is gone and the window hides.
  zv_ov_clear();
  ASSERT_EQ(zv_ov_line(pts.data(), 2, 2), 0);
  Idle(OverlayWindow());
  EXPECT_TRUE(Visible(OverlayWindow()));
  Advance(7999);
  EXPECT_EQ(OverlayStrokes().size(), 1u);
  EXPECT_TRUE(Visible(OverlayWindow()));
  Advance(1);
  EXPECT_TRUE(OverlayStrokes().empty());
  EXPECT_FALSE(Visible(OverlayWindow()));

  // The ring lasts 1500 ms.
  ASSERT_EQ(zv_ov_point(100, 100, 0), 0);
  Idle(OverlayWindow());
  Advance(1499);
  EXPECT_TRUE(Visible(OverlayWindow()));
  Advance(1);
  EXPECT_FALSE(Visible(OverlayWindow()));
}

TEST_F(Overlay, PointsMapOntoTheInputRectangleInTheirColour) {
  testing::ScopedLayout layout("1920x1080@0,0:primary;1920x1080@1920,0");
  zv_input_set_monitor(1);
  const Picture bare = Captured();
  struct Case {
    int colour;
    Rgb want;
  };
  for (const Case c : {Case{0, kRed}, Case{5, kYellow}, Case{2, kGreen}, Case{-1, kBlue}}) {
    SCOPED_TRACE(c.colour);
    ASSERT_EQ(zv_ov_point(65535, 65535, c.colour), 0);
    Idle(OverlayWindow());
    auto info = vdesk::GetWindowInfo(OverlayWindow());
    EXPECT_EQ(info->rect, (vdesk::Rect{1920, 0, 3840, 1080}));
    EXPECT_TRUE(info->visible);
    // The ring around (1919, 1079) in the window: on its outline, and hollow inside.
    for (const Picture& p : {Local(), Captured()}) {
      EXPECT_EQ(p.At(3839 - 16, 1079), c.want);
      EXPECT_EQ(p.At(3839 - 8, 1079), bare.At(3839 - 8, 1079));
    }
  }
  // A stroke over the same rectangle, and nothing of it on the first monitor.
  const int32_t line[] = {0, 0, 65535, 0};
  ASSERT_EQ(zv_ov_line(line, 2, 3), 0);
  EXPECT_EQ(OverlayStrokes().back(), (std::vector<int32_t>{0, 0, 1919, 0}));
  Idle(OverlayWindow());
  const Picture p = Local();
  EXPECT_EQ(p.At(1920 + 1000, 1), kBlue);
  EXPECT_EQ(p.At(1919, 1), bare.At(1919, 1));
}

// The overlay's own thread paints only what changed; whatever happens, the window shows what a
// whole paint of the same strokes and ring shows.
TEST_F(Overlay, PaintingWhatChangedShowsTheWholePicture) {
  testing::ScopedLayout layout("400x300@0,0:primary");
  std::mt19937 rng(3);
  std::uniform_int_distribution<int32_t> start(0, 65535), step(-6000, 6000), count(1, 32);
  auto strokes = [&](int n) {
    for (int s = 0; s < n; s++) {
      std::vector<int32_t> pts;
      int32_t x = start(rng), y = start(rng);
      const int32_t k = count(rng);
      for (int i = 0; i < k; i++) {
        x = std::clamp(x + step(rng), 0, 65535);
        y = std::clamp(y + step(rng), 0, 65535);
        pts.push_back(x);
        pts.push_back(y);
      }
      ASSERT_EQ(zv_ov_line(pts.data(), k, s), 0);
    }
  };
  auto same = [&](const char* what) {
    SCOPED_TRACE(what);
    Idle(OverlayWindow());
    const Picture shown = Local();
    native::RepaintOverlay(true);
    const Picture whole = Local();
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < shown.px.size(); i++) {
      if (shown.px[i] != whole.px[i] && differ++ == 0) first = i / 4;
    }
    EXPECT_EQ(differ, 0u) << "first at " << first % 400 << "," << first / 400;
  };
  strokes(150);
  ASSERT_EQ(zv_ov_point(30000, 30000, 1), 0);
  same("strokes and the ring");
  Advance(3000);
  same("the ring aged out");
  ASSERT_EQ(zv_ov_point(30000, 30000, 1), 0);
  strokes(100);
  same("more strokes under the ring");
  ASSERT_EQ(zv_ov_point(30000, 30000, 2), 0);
  same("the ring in another colour");
  ASSERT_EQ(zv_ov_point(10000, 50000, 2), 0);
  same("the ring moved");
  Advance(5000);
  ASSERT_EQ(OverlayStrokes().size(), 100u);
  same("the first strokes aged out");
  {
    // A bigger screen: the picture is made again at its new size and shows every stroke as the pen
    // draws it on its own, the pixels beyond the old edges included (a point at the old corner).
    const int32_t corner[] = {65535, 65535};
    ASSERT_EQ(zv_ov_line(corner, 1, 100), 0);
    Idle(OverlayWindow());
    testing::ScopedLayout bigger("520x380@0,0:primary");
    ASSERT_EQ(zv_ov_line(corner, 1, 101), 0);
    Idle(OverlayWindow());
    const Picture shown = Local();
    const auto strokes = OverlayStrokes();
    ASSERT_EQ(strokes.size(), 102u);
    paint::Canvas own(520, 380);
    own.Fill({255, 0, 255});
    for (size_t i = 0; i < strokes.size(); i++) {
      std::vector<paint::Point> pts;
      for (size_t k = 0; k + 1 < strokes[i].size(); k += 2) pts.push_back(paint::Point{strokes[i][k], strokes[i][k + 1]});
      const Rgb c = std::array{kRed, kYellow, kGreen, kBlue}[i & 3];
      own.Polyline(pts, 5, paint::Colour{static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.b)});
    }
    zv_ov_clear();
    Idle(OverlayWindow());
    const Picture bare = Local();
    const vdesk::Point pointer = vdesk::PointerPos();  // drawn over everything
    size_t differ = 0;
    for (int32_t y = 0; y < 380; y++) {
      for (int32_t x = 0; x < 520; x++) {
        if (std::abs(x - pointer.x) <= 3 && std::abs(y - pointer.y) <= 3) continue;
        const uint8_t* p = own.Data() + static_cast<size_t>(y) * own.Pitch() + static_cast<size_t>(x) * 4;
        const Rgb want = (p[2] == 255 && p[1] == 0 && p[0] == 255) ? bare.At(x, y) : Rgb{p[2], p[1], p[0]};
        if (shown.At(x, y) != want && differ++ == 0) ADD_FAILURE() << "first at " << x << "," << y;
      }
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(shown.At(401, 299), kRed);  // the old corner's point (colour 100), beyond the old picture
  }
  zv_ov_clear();
  Idle(OverlayWindow());
  strokes(3);
  same("after a clear");
}

TEST_F(Overlay, ModuleDrawLineNeedsAnEvenCountOfAtLeastTwo) {
  testing::ScopedLayout layout("200x100@0,0:primary");
  overlay o;
  const std::vector<std::vector<int>> bad = {{}, {1}, {1, 2, 3}};
  for (const auto& pts : bad) o.DrawLine(pts, 0);
  EXPECT_TRUE(OverlayStrokes().empty());
  o.DrawLine(std::vector<int>(66, 1), 0);  // 33 points: dropped silently
  EXPECT_TRUE(OverlayStrokes().empty());
  o.DrawLine(std::vector<int>{65535, 0, 0, 65535}, 1);
  EXPECT_EQ(OverlayStrokes(), (std::vector<std::vector<int32_t>>{{199, 0, 0, 99}}));
  o.DrawClear();
  EXPECT_TRUE(OverlayStrokes().empty());
}

// The notice's white pixels within a monitor: their bounding box.
vdesk::Rect Ink(const Picture& p, vdesk::Rect m) {
  vdesk::Rect box{m.right, m.bottom, m.left, m.top};
  for (int32_t y = m.top; y < m.bottom; y++) {
    for (int32_t x = m.left; x < m.right; x++) {
      const Rgb c = p.At(x, y);
      if (c.r < 128) continue;
      box = vdesk::Rect{std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1), std::max(box.bottom, y + 1)};
    }
  }
  return box;
}

// One process has one privacy window: its whole life in one test, in order.
TEST(PrivacyScreen, ShowHideFaultsAndEsc) {
  testing::ScopedLayout layout("800x600@0,0:primary;1024x768@800,0");
  unsetenv(sysinfo::kEnvWindowsVersion);
  // The window's answers come in good time however busy the machine: only the late answers below are late.
  constexpr int kAnswerWait = 60000;
  native::PrivacyTiming().answerWaitMs = kAnswerWait;

  // Hiding a screen that never showed starts the window and answers 0.
  EXPECT_EQ(zv_priv_show(0), 0);
  const uintptr_t w = PrivacyWindow();
  ASSERT_NE(w, 0u);
  EXPECT_EQ(vdesk::GetWindowInfo(w)->title, "Brindlemark privacymodus");

  struct Version {
    const char* text;
    int supported;
  };
  for (const Version v : {Version{"10.0.19040", 0}, Version{"10.0.19041", 1}, Version{"11.0.22000", 1},
                          Version{"6.3.9600", 0}, Version{"10.0", 0}, Version{"", 1}}) {
    setenv(sysinfo::kEnvWindowsVersion, v.text, 1);
    EXPECT_EQ(zv_priv_supported(), v.supported) << v.text;
    EXPECT_EQ(PrivacySupported(), v.supported == 1) << v.text;
  }
  setenv(sysinfo::kEnvWindowsVersion, "10.0.19040", 1);
  EXPECT_EQ(zv_priv_show(1), -5);
  EXPECT_FALSE(Visible(w));
  setenv(sysinfo::kEnvWindowsVersion, "10.0.19041", 1);

  // Shown: the local view is black with the notice centred on each monitor; capture sees the desktop.
  const Picture bare = Captured();
  ASSERT_EQ(zv_priv_show(1), 0);
  auto info = vdesk::GetWindowInfo(w);
  EXPECT_TRUE(info->visible);
  EXPECT_EQ(info->affinity, vdesk::kAffinityExclude);
  EXPECT_EQ(info->rect, (vdesk::Rect{0, 0, 1824, 768}));
  const Picture local = Local();
  for (const vdesk::Rect m : {vdesk::Rect{0, 0, 800, 600}, vdesk::Rect{800, 0, 1824, 768}}) {
    const vdesk::Rect ink = Ink(local, m);
    const int32_t mw = m.right - m.left;
    SCOPED_TRACE(m.left);
    ASSERT_LT(ink.left, ink.right);
    EXPECT_NEAR((ink.left + ink.right) / 2, (m.left + m.right) / 2, 8);
    EXPECT_NEAR((ink.top + ink.bottom) / 2, (m.top + m.bottom) / 2, 8);
    EXPECT_GE(ink.left, m.left + mw / 10);  // wrapped within the narrowed rectangle
    EXPECT_LE(ink.right, m.right - mw / 10);
    EXPECT_EQ(local.At(m.left + 2, m.top + 2), (Rgb{0, 0, 0}));
  }
  EXPECT_EQ(Captured().px, bare.px);

  EXPECT_EQ(zv_priv_show(0), 0);
  EXPECT_FALSE(Visible(w));

  // The exclusion fails or does not take effect: the window is not left visible.
  struct Fault {
    vdesk::AffinityFault f;
    int code;
  };
  for (const Fault f : {Fault{vdesk::AffinityFault::kAffinityFails, -3}, Fault{vdesk::AffinityFault::kAffinityIgnored, -4}}) {
    vdesk::SetAffinityFault(f.f);
    EXPECT_EQ(zv_priv_show(1), f.code);
    Idle(w);
    EXPECT_FALSE(Visible(w));
  }
  vdesk::SetAffinityFault(vdesk::AffinityFault::kNone);
  auto platform = New();
  auto st = platform->PrivacyScreen(true);
  EXPECT_TRUE(st);
  vdesk::SetAffinityFault(vdesk::AffinityFault::kAffinityFails);
  st = platform->PrivacyScreen(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "privacymodus lukt niet (-3)");
  vdesk::SetAffinityFault(vdesk::AffinityFault::kNone);
  Idle(w);
  EXPECT_FALSE(Visible(w));

  // A window that answers too late shows itself afterwards, and is taken down again.
  native::PrivacyTiming().answerWaitMs = 50;
  vdesk::HoldAffinity(true);
  EXPECT_EQ(zv_priv_show(1), -2);
  vdesk::HoldAffinity(false);
  Idle(w);
  EXPECT_FALSE(Visible(w));
  native::PrivacyTiming().answerWaitMs = kAnswerWait;

  // Its late answer is not taken by the next request: that one waits for its own answer, here a
  // failure that comes after the late success.
  ASSERT_TRUE(vdesk::SetWindowDisplayAffinity(w, vdesk::kAffinityNone));
  native::PrivacyTiming().answerWaitMs = 50;
  vdesk::HoldAffinity(true);
  EXPECT_EQ(zv_priv_show(1), -2);
  native::PrivacyTiming().answerWaitMs = kAnswerWait;
  // The held show still goes through and succeeds; the next show after it fails.
  vdesk::SetAffinityFaultAfterNext(vdesk::AffinityFault::kAffinityFails);
  std::thread next([] { EXPECT_EQ(zv_priv_show(1), -3); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // mostly, the next request waits already
  vdesk::HoldAffinity(false);  // the late show goes on, and succeeds
  next.join();
  vdesk::SetAffinityFault(vdesk::AffinityFault::kNone);
  Idle(w);
  EXPECT_FALSE(Visible(w));

  // The silent hide of the local user's Esc release.
  ASSERT_EQ(zv_priv_show(1), 0);
  privacy_hide();
  Idle(w);
  EXPECT_FALSE(Visible(w));
  unsetenv(sysinfo::kEnvWindowsVersion);
  native::PrivacyTiming().answerWaitMs = 3000;
}

}  // namespace
}  // namespace winplat
