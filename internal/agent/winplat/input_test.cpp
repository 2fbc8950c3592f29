#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/native_posix.h"
#include "internal/agent/winplat/platform.h"
#include "internal/agent/winplat/testing/layout.h"
#include "internal/base/testing/task_limit.h"

namespace winplat {
namespace {

using namespace std::chrono_literals;
using testing::ScopedLayout;

constexpr uint32_t kAbsoluteMove = 0xC001;

TEST(Input, PointerMapping) {
  auto p = New();
  auto inj = p->Injector();
  struct Case {
    const char* layout;
    int monitor;  // -1: no choice made
    int x, y;
    int32_t ax, ay;  // absolute coordinates injected
    int32_t px, py;  // where the pointer lands
  } cases[] = {
      {"1920x1080@0,0:primary;1920x1080@1920,0", 1, 0, 0, 32776, 0, 1920, 0},
      {"1920x1080@0,0:primary;1920x1080@1920,0", 1, 65535, 65535, 65535, 65535, 3839, 1079},
      {"1920x1080@0,0:primary", -1, 32768, 32768, 32750, 32737, 959, 539},
      {"1920x1080@0,0:primary;1920x1080@1920,0", 16, 65535, 0, 65535, 0, 3839, 0},
      {"1280x1024@-1280,0;1920x1080@0,0:primary", 0, 0, 65535, 0, 65535 * 1023 / 1079, -1280, 1023},
      // Monitor 7 does not exist: the first choice (monitor 1) stays.
      {"1920x1080@0,0:primary;1920x1080@1920,0", 7, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ScopedLayout l(c.layout);
    if (c.monitor == 7) {
      inj->SetMonitor(1);
      inj->SetMonitor(7);
      auto& m = native::Mapping();
      EXPECT_EQ(m.x.load(), 1920);
      EXPECT_EQ(m.w.load(), 1920);
      continue;
    }
    if (c.monitor >= 0) inj->SetMonitor(c.monitor);
    inj->MouseMove(c.x, c.y);
    auto ev = vdesk::LastInjected();
    ASSERT_EQ(ev.size(), 1u) << c.layout;
    EXPECT_EQ(ev[0].flags, kAbsoluteMove);
    EXPECT_EQ(ev[0].dx, c.ax) << c.layout << " x " << c.x;
    EXPECT_EQ(ev[0].dy, c.ay) << c.layout << " y " << c.y;
    EXPECT_EQ(vdesk::PointerPos().x, c.px) << c.layout;
    EXPECT_EQ(vdesk::PointerPos().y, c.py) << c.layout;
  }
}

TEST(Input, InjectedEvents) {
  ScopedLayout l("640x480@0,0:primary");
  auto p = New();
  auto inj = p->Injector();
  using vdesk::Input;
  auto flagsOf = [](const std::vector<Input>& ev) {
    std::vector<uint32_t> f;
    for (const Input& e : ev) f.push_back(e.flags);
    return f;
  };

  inj->MouseButton('x', true);
  EXPECT_EQ(flagsOf(vdesk::LastInjected()), std::vector<uint32_t>{vdesk::kMouseLeftDown});
  inj->MouseButton('r', false);
  EXPECT_EQ(flagsOf(vdesk::LastInjected()), std::vector<uint32_t>{vdesk::kMouseRightUp});
  inj->MouseButton('m', true);
  EXPECT_EQ(flagsOf(vdesk::LastInjected()), std::vector<uint32_t>{vdesk::kMouseMiddleDown});

  inj->Wheel(0, 120);
  auto ev = vdesk::LastInjected();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags, vdesk::kMouseWheel);
  EXPECT_EQ(static_cast<int32_t>(ev[0].mouseData), -120);
  inj->Wheel(-120, 0);
  ev = vdesk::LastInjected();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags, vdesk::kMouseHWheel);
  EXPECT_EQ(static_cast<int32_t>(ev[0].mouseData), -120);
  inj->Wheel(30, -60);
  EXPECT_EQ(flagsOf(vdesk::LastInjected()), (std::vector<uint32_t>{vdesk::kMouseWheel, vdesk::kMouseHWheel}));
  inj->Key(0x1E, false, true);  // marker: nothing injected by the empty wheel below
  inj->Wheel(0, 0);
  EXPECT_EQ(vdesk::LastInjected()[0].type, Input::kKeyboard);

  inj->Key(0x4D, true, false);
  ev = vdesk::LastInjected();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].scan, 0x4D);
  EXPECT_EQ(ev[0].vk, 0);
  EXPECT_EQ(ev[0].flags, vdesk::kKeyScanCode | vdesk::kKeyExtended | vdesk::kKeyUp);

  std::vector<uint16_t> units(300, u'a');
  units[0] = 0xD83D;
  inj->Unicode(units);
  ev = vdesk::LastInjected();
  ASSERT_EQ(ev.size(), 256u);
  EXPECT_EQ(ev[0].scan, 0xD83D);
  EXPECT_EQ(ev[0].flags, vdesk::kKeyUnicode);
  EXPECT_EQ(ev[1].flags, vdesk::kKeyUnicode | vdesk::kKeyUp);
  inj->Key(0x1E, false, true);
  inj->Unicode({});
  EXPECT_EQ(vdesk::LastInjected().size(), 1u);
}

// The I420 values at a pixel of a captured frame (its 2x2 block's chroma).
testing::Yuv At(const agent::Frame& f, int x, int y) {
  return testing::Yuv{f.Y[static_cast<size_t>(y * f.StrideY + x)], f.U[static_cast<size_t>(y / 2 * f.StrideU + x / 2)],
                      f.V[static_cast<size_t>(y / 2 * f.StrideU + x / 2)]};
}

void ExpectYuv(testing::Yuv got, testing::Yuv want, const char* what) {
  EXPECT_EQ(got.y, want.y) << what;
  EXPECT_EQ(got.u, want.u) << what;
  EXPECT_EQ(got.v, want.v) << what;
}

TEST(Input, ClickAndTextShowInTheNextPicture) {
  ScopedLayout l("640x480@-640,0;640x480@0,0:primary");
  auto p = New();
  auto inj = p->Injector();
  auto cap = p->NewCapturer(1);
  ASSERT_TRUE(cap.has_value());
  ASSERT_TRUE((*cap)->Next(1ms).has_value());

  inj->SetMonitor(1);
  inj->MouseMove(32768, 49152);  // pixel (319, 359) of the primary monitor
  inj->MouseButton('l', true);
  inj->MouseButton('l', false);
  vdesk::Rect caret = vdesk::CaretCell();
  std::vector<uint16_t> text = {u'h', u'i'};
  inj->Unicode(text);

  auto n = (*cap)->Next(1ms);
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->isNew);
  const agent::Frame& f = *n->frame;
  // Inside the click mark but outside the pointer drawn over it.
  ExpectYuv(At(f, 324, 364), testing::YuvOf(vdesk::ClickColour(0)), "click mark");
  ExpectYuv(At(f, 320, 360), testing::YuvOf(vdesk::PointerColour()), "pointer");
  ExpectYuv(At(f, caret.left + 2, caret.top + 4), testing::YuvOf(vdesk::MarkColour(u'h')), "first letter");
  ExpectYuv(At(f, caret.left + 10, caret.top + 4), testing::YuvOf(vdesk::MarkColour(u'i')), "second letter");
}

// Waits until the Esc watcher has finished two more rounds: one that began after this call, so an
// Esc release before the call has been seen and its signal queued (or dropped) by then.
void WatcherRounds() {
  auto& waits = native::BlockTiming().waits;
  const uint64_t from = waits.load();
  for (int i = 0; i < 5000 && waits.load() < from + 2; i++) std::this_thread::sleep_for(1ms);
  ASSERT_GE(waits.load(), from + 2) << "the Esc watcher stopped";
}

TEST(Input, BlockingSwallowsLocalInputUntilEscape) {
  ScopedLayout l("640x480@0,0:primary");
  SetEscWatchSlice(20ms);
  auto p = New();
  auto inj = p->Injector();
  auto escapes = p->BlockEscapes();
  ASSERT_TRUE(p->BlockInput(true).has_value());

  vdesk::Point before = vdesk::PointerPos();
  vdesk::Rect caret = vdesk::CaretCell();
  EXPECT_FALSE(vdesk::LocalMouseMove(5, 5));
  EXPECT_FALSE(vdesk::LocalMouseButton(0, true));
  EXPECT_FALSE(vdesk::LocalKey('A', false));
  EXPECT_FALSE(vdesk::LocalKey(0x1B, false));  // Esc pressed: swallowed, still blocked
  EXPECT_FALSE(vdesk::LocalKey('A', true));
  EXPECT_EQ(vdesk::PointerPos().x, before.x);
  EXPECT_EQ(vdesk::CaretCell().left, caret.left);

  // Injected input passes: a pointer move, a typed key, and an injected Esc, which ends nothing.
  inj->SetMonitor(0);
  inj->MouseMove(0, 0);
  EXPECT_EQ(vdesk::PointerPos().x, 0);
  inj->Key(0x1E, false, true);
  inj->Key(0x1E, false, false);
  EXPECT_NE(vdesk::CaretCell().left, caret.left);
  inj->Key(0x01, false, true);
  inj->Key(0x01, false, false);
  EXPECT_FALSE(vdesk::LocalKey('A', false));

  EXPECT_FALSE(vdesk::LocalKey(0x1B, true));  // Esc released: swallowed, ends blocking
  EXPECT_TRUE(vdesk::LocalMouseMove(7, 7));
  EXPECT_TRUE(vdesk::LocalKey('A', false));
  EXPECT_TRUE(vdesk::LocalKey(0x1B, true));  // a later release is nobody's business
  EXPECT_TRUE(escapes.RecvFor(base::SystemClock(), {}, 5s).has_value());
  WatcherRounds();
  EXPECT_FALSE(escapes.TryRecv().has_value());

  // Two blocks ended by Esc before anyone reads: one signal.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(p->BlockInput(true).has_value());
    EXPECT_FALSE(vdesk::LocalKey(0x1B, true));
    WatcherRounds();
  }
  EXPECT_TRUE(escapes.TryRecv().has_value());
  EXPECT_FALSE(escapes.TryRecv().has_value());

  // Blocking switched off by the operator gives no signal.
  ASSERT_TRUE(p->BlockInput(true).has_value());
  ASSERT_TRUE(p->BlockInput(false).has_value());
  EXPECT_TRUE(vdesk::LocalKey(0x1B, true));
  WatcherRounds();
  EXPECT_FALSE(escapes.TryRecv().has_value());
}

// The hook thread of a fresh process that is slow to report its start (here: not waited for at
// all) is still the hook thread: blocking works as soon as it answers, and keeps working.
TEST(InputDeathTest, SlowHookThreadStartStillBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        native::BlockTiming().threadStartWaitMs = 0;
        ScopedLayout l("640x480@0,0:primary");
        auto p = New();
        bool ok = true;
        for (int i = 0; i < 2; i++) {
          ok = ok && p->BlockInput(true).has_value() && !vdesk::LocalKey('A', false);
          ok = ok && p->BlockInput(false).has_value();
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Input, BlockingFailsWithoutHooks) {
  ScopedLayout l("640x480@0,0:primary");
  SetEscWatchSlice(20ms);
  auto p = New();
  ASSERT_TRUE(p->BlockInput(false).has_value());
  // The hook thread removes the hooks.
  for (int i = 0; i < 500 && vdesk::InstalledHooks() > 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(vdesk::InstalledHooks(), 0u);
  vdesk::FailHooks(true);
  auto r = p->BlockInput(true);
  vdesk::FailHooks(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invoer blokkeren lukt niet");
  EXPECT_TRUE(vdesk::LocalKey('A', false));
}

// Blocks input while only `spare` more threads may start (the Esc watcher's and the hook thread's
// starts among them): a block is either refused with nothing blocked, or holds, and the process goes on;
// once threads can be made again the block holds and Esc ends it, with its signal. Run in a process of its
// own as a user that has no other process.
int blockWithTasksLeft(int spare) {
  if (!base::testing::becomeUnusedUser()) return 2;
  ScopedLayout l("640x480@0,0:primary");
  SetEscWatchSlice(20ms);
  auto p = New();
  auto escapes = p->BlockEscapes();
  rlimit was{};
  if (!base::testing::leaveTasks(spare, was)) return 3;
  ::alarm(20);
  const bool held = p->BlockInput(true).has_value();
  if (held == vdesk::LocalKey('A', false)) return 4;  // refused and blocked, or held and not blocked
  if (spare == 0 && held) return 5;
  if (held && !p->BlockInput(false)) return 6;
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 3;
  if (!p->BlockInput(true) || vdesk::LocalKey('A', false)) return 7;
  if (vdesk::LocalKey(0x1B, true) || !escapes.RecvFor(base::SystemClock(), {}, 5s)) return 8;
  return 0;
}

TEST(InputDeathTest, AThreadThatCannotStartBlocksNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int spare : {0, 1, 2}) {
    SCOPED_TRACE(spare);
    EXPECT_EXIT(std::_Exit(blockWithTasksLeft(spare)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace winplat
