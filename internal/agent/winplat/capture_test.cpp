/*
 * Exercises screen capture against a virtual desktop whose monitors are set by ScopedLayout
 * strings of the form "WxH@X,Y", with ":primary" and ":gdi" tags and ";" between monitors. Each
 * test makes a Platform with New(), installs a layout, opens a capturer by monitor index (16 opens
 * all monitors together) and checks what Next returns: frame size and plane layout, the isNew
 * flag, how several monitors are composed, and error texts. One test calls the zv_capture_*
 * functions directly, and one checks the time-out conversion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "internal/agent/winplat/capturer.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/platform.h"
#include "internal/agent/winplat/testing/layout.h"

namespace winplat {
namespace {

using namespace std::chrono_literals;
using testing::ScopedLayout;

// Records a test failure with the error text when the capturer cannot be opened, and returns
// nullptr so callers can stop with ASSERT_TRUE.
std::unique_ptr<agent::Capturer> Open(Platform& p, int index) {
  auto c = p.NewCapturer(index);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : nullptr;
}

// Copies Y, U and V as one block, which relies on U and V following Y in the buffer with a quarter
// of Y's size each. For 64x48 that is 3072 * 3 / 2 = 4608 bytes.
std::vector<uint8_t> Bytes(const agent::Frame& f) {
  return std::vector<uint8_t>(f.Y.data(), f.Y.data() + f.Y.size() * 3 / 2);
}

// Each expected text holds the requested index and the native code as they were passed. Two
// monitors give indexes 0 and 1, so 3 and -1 are out of range. The last case is 16000 * 1038 =
// 16,608,000 pixels.
TEST(Capture, OpeningErrors) {
  auto p = New();
  struct Case {
    const char* layout;
    int index;
    const char* want;
  } cases[] = {
      {"1920x1080@0,0:primary", 16, "opname van scherm 16 niet te openen (code -110)"},
      {"8x8@0,0;8x8@8,0", 3, "opname van scherm 3 niet te openen (code -100)"},
      {"8x8@0,0;8x8@8,0", -1, "opname van scherm -1 niet te openen (code -100)"},
      {"2x8001@0,0;2x8001@0,8001", 16, "opname van scherm 16 niet te openen (code -111)"},
      {"1x1@0,0;1x1@1,0", 16, "opname van scherm 16 niet te openen (code -111)"},
      // 16000 x 1038 is just over 16,588,800 pixels.
      {"8000x1038@0,0;8000x1038@8000,0", 16, "opname van scherm 16 niet te openen (code -111)"},
  };
  for (const Case& c : cases) {
    ScopedLayout layout(c.layout);
    auto r = p->NewCapturer(c.index);
    ASSERT_FALSE(r.has_value()) << c.layout;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// The layout has odd sizes, and the frame comes back as 1364x766 for both the default method and
// ":gdi". The planes are packed: U starts 1364 * 766 = 1,044,824 bytes after Y, and V starts
// 261,206 bytes after U.
TEST(Capture, OddSizesLoseTheLastColumnAndRow) {
  auto p = New();
  for (const char* layout : {"1365x767@0,0:primary", "1365x767@0,0:primary:gdi"}) {
    ScopedLayout l(layout);
    auto c = Open(*p, 0);
    ASSERT_TRUE(c);
    auto n = c->Next(10ms);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->frame->W, 1364) << layout;
    EXPECT_EQ(n->frame->H, 766) << layout;
    EXPECT_EQ(n->frame->StrideY, 1364);
    EXPECT_EQ(n->frame->StrideU, 682);
    EXPECT_EQ(n->frame->U.data(), n->frame->Y.data() + 1364 * 766);
    EXPECT_EQ(n->frame->V.data(), n->frame->U.data() + 1364 * 766 / 4);
  }
}

// Next must hand back the same Frame pointer and the same bytes while nothing changes, with isNew
// false. It is called twice to show that the first unchanged call does not reset anything.
TEST(Capture, UnchangedScreenIsNotNewAndKeepsThePicture) {
  auto p = New();
  for (const char* layout : {"64x48@0,0:primary:gdi", "64x48@0,0:primary"}) {
    ScopedLayout l(layout);
    auto c = Open(*p, 0);
    ASSERT_TRUE(c);
    auto first = c->Next(1ms);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->isNew) << layout;
    std::vector<uint8_t> picture = Bytes(*first->frame);
    for (int i = 0; i < 2; i++) {
      auto again = c->Next(5ms);
      ASSERT_TRUE(again.has_value());
      EXPECT_FALSE(again->isNew) << layout;
      EXPECT_EQ(again->frame, first->frame);
      EXPECT_EQ(Bytes(*again->frame), picture);
    }
    // A change shows up as a new picture.
    vdesk::LocalMouseMove(10, 10);
    // Moving the local mouse is enough to make the next capture differ from the saved bytes.
    auto changed = c->Next(5ms);
    ASSERT_TRUE(changed.has_value());
    EXPECT_TRUE(changed->isNew) << layout;
    EXPECT_NE(Bytes(*changed->frame), picture);
  }
}

// With the ticker on, the desktop changes by itself, so a long wait ends early with a new picture.
// The first Next takes the initial picture so that the second one has to wait for a change.
TEST(Capture, TickerChangesTheScreenOverTime) {
  auto p = New();
  ScopedLayout l("320x200@0,0:primary");
  vdesk::SetTicker(true);
  auto c = Open(*p, 0);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Next(1ms).has_value());
  // 1000 ms is only an upper bound. The call is expected to return at the next tick.
  auto n = c->Next(1000ms);  // returns at the next tick, within about 100 ms
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->isNew);
  vdesk::SetTicker(false);
}

// Uses the native API without the capturer wrapper. code starts at 1 so that a success really has
// to write 0. A 6x4 buffer has 24 luma bytes of 16 and 12 chroma bytes of 128, which is
// limited-range black with neutral chroma.
TEST(Capture, BufferStartsBlack) {
  int code = 1;
  ScopedLayout l("6x4@0,0:primary:gdi");
  zv_capture* c = zv_capture_open(0, &code);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(code, 0);
  const uint8_t* b = zv_capture_buffer(c);
  EXPECT_TRUE(std::all_of(b, b + 24, [](uint8_t v) { return v == 16; }));
  EXPECT_TRUE(std::all_of(b + 24, b + 36, [](uint8_t v) { return v == 128; }));
  zv_capture_close(c);
  // Closing a null handle must be accepted.
  zv_capture_close(nullptr);
}

// Monitor 0 spans x -10..0 and monitor 1 ends at x 8, so the union is 18 wide and 8 high. One
// monitor lacks duplication, so the combined capture reports "GDI". The expected picture is a
// canvas filled with 16 (black luma) with each monitor's own capture pasted at the listed offsets.
TEST(Capture, AllMonitorsComposeThePartsAndLeaveGapsBlack) {
  auto p = New();
  // Negative origin, odd sizes, a gap, and a second monitor without duplication.
  ScopedLayout l("10x6@-10,0:primary;7x5@1,3:gdi");
  auto all = p->NewCapturer(16);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  auto* m = dynamic_cast<MethodReporter*>(all->get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Method(), "GDI");
  auto whole = (*all)->Next(1ms);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->isNew);
  const agent::Frame& f = *whole->frame;
  ASSERT_EQ(f.W, 18);  // union -10..8
  ASSERT_EQ(f.H, 8);   // union 0..8

  struct Part {
    int index, ox, oy;
  } parts[] = {{0, 0, 0}, {1, 10, 2}};
  std::vector<uint8_t> want(static_cast<size_t>(f.W * f.H), 16);
  for (const Part& part : parts) {
    auto c = Open(*p, part.index);
    ASSERT_TRUE(c);
    auto n = c->Next(1ms);
    ASSERT_TRUE(n.has_value());
    const agent::Frame& pf = *n->frame;
    for (int y = 0; y < pf.H; y++) {
      for (int x = 0; x < pf.W; x++) want[static_cast<size_t>((part.oy + y) * f.W + part.ox + x)] = pf.Y[static_cast<size_t>(y * pf.W + x)];
    }
  }
  EXPECT_EQ(std::vector<uint8_t>(f.Y.begin(), f.Y.end()), want);
  // U is half as wide as the frame, so index W / 2 - 1 = 8 is the top-right chroma sample. No
  // monitor covers it, so it stays at 128.
  EXPECT_EQ(f.U[static_cast<size_t>(f.W / 2 - 1)], 128);  // top right: no monitor there

  auto again = (*all)->Next(1ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->isNew);
}

// Removing the layout and refreshing the monitor list makes the open capture fail on its next
// call. Calling Close twice checks that a second Close does nothing.
TEST(Capture, LayoutChangeEndsADuplication) {
  auto p = New();
  auto l = std::make_unique<ScopedLayout>("32x32@0,0:primary");
  auto c = Open(*p, 0);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Next(1ms).has_value());
  l.reset();
  zv_monitor_refresh();
  auto n = c->Next(1ms);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "opname onderbroken (code -2)");
  c->Close();
  c->Close();
}

TEST(Capture, TimeoutInWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds in;
    int want;
  } cases[] = {{500us, 1}, {2900us, 2}, {0ns, 1}, {-5ms, 1}, {40ms, 40}};
  for (const Case& c : cases) EXPECT_EQ(CaptureTimeoutMs(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace winplat
