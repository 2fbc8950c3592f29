#include "internal/host/hostcore/video_state.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hostcore
