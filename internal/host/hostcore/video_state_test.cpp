#include "internal/host/hostcore/video_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace hostcore {
namespace {

ipc::Command Cmd(std::string op, int mon = 0, int fps = 0, int kbps = 0) {
  ipc::Command c;
  c.Op = std::move(op);
  c.Mon = mon;
  c.FPS = fps;
  c.Kbps = kbps;
  return c;
}

TEST(VideoState, CommandsAndKeyRequestsCountOnce) {
  VideoState v;
  EXPECT_FALSE(v.Snapshot().on);  // off at first

  v.Apply(Cmd("video_set", 2, 30, 2500));  // set while off switches on
  auto s = v.Snapshot();
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.mon, 2);
  EXPECT_EQ(s.fps, 30);
  EXPECT_EQ(s.kbps, 2500);
  EXPECT_TRUE(s.key);
  EXPECT_FALSE(v.Snapshot().key);  // taken by the first snapshot

  v.Apply(Cmd("video_key"));
  v.Apply(Cmd("mm"));  // other operations change nothing
  EXPECT_TRUE(v.Snapshot().key);

  v.Apply(Cmd("video_stop"));
  s = v.Snapshot();
  EXPECT_FALSE(s.on);
  EXPECT_EQ(s.fps, 30);  // the parameters stay
  EXPECT_FALSE(s.key);
}

// The capture loop waits out a pass with video off until a command changes the state after its snapshot.
TEST(VideoState, WaitEndsAtAChangeSinceTheSnapshot) {
  using namespace std::chrono_literals;
  base::FakeClock clock;
  VideoState v;
  auto snap = v.Snapshot();
  v.Apply(Cmd("mm"));  // not a change of the video state
  EXPECT_FALSE(v.WaitChange(snap, 0s, clock, {}));

  v.Apply(Cmd("video_key"));  // a change before the wait ends it at once
  EXPECT_TRUE(v.WaitChange(snap, 1h, clock, {}));

  snap = v.Snapshot();
  std::jthread start([&] {
    while (clock.Waiters() == 0) std::this_thread::yield();
    v.Apply(Cmd("video_start", 0, 30, 2500));
  });
  EXPECT_TRUE(v.WaitChange(snap, 1h, clock, {}));  // no time passes
  EXPECT_TRUE(v.Snapshot().on);
}

}  // namespace
}  // namespace hostcore
