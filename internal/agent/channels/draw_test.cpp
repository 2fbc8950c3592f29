/*
 * Tests drawSession against a fake drawer that records each call. It checks which messages pass
 * and in what form, the 120-per-second window, and the single clear when the session ends.
 */
#include "internal/agent/channels/draw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/testing/fake_platform.h"

namespace agent {
namespace {

// Builds a JSON array of n values 0, 1000, 2000, ...; 64 values are accepted and 66 refused.
std::string Pts(int n) {
  std::string s = "[";
  for (int i = 0; i < n; i++) s += (i ? "," : "") + std::to_string(i * 1000);
  return s + "]";
}

TEST(DrawSession, PassesOnlyStrictlyValidMessages) {
  struct Case {
    std::string msg;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {R"({"k":"pt","x":65535,"y":7,"c":3})", {"DrawPoint 65535 7 3"}},
      {R"({"k":"line","c":1,"pts":[1,2,3,4]})", {"DrawLine 1 1 2 3 4"}},
      {R"({"k":"line","pts":)" + Pts(64) + "}", {"DrawLine 0" + [] {
         std::string s;
         for (int i = 0; i < 64; i++) s += " " + std::to_string(i * 1000);
         return s;
       }()}},
      {R"({"k":"clear"})", {"DrawClear"}},
      {R"({"k":"pt","x":1,"y":2,"c":4})", {}},           // colour out of range
      {R"({"k":"line","pts":)" + Pts(66) + "}", {}},     // 66 values
      {R"({"k":"pt","x":1,"y":2,"pts":[1,2]})", {}},     // pt with pts
      {R"({"k":"pt","x":1,"y":2,"id":1})", {}},          // unknown member
      {R"({"k":"pt","x":1,"y":2,"x":3})", {}},           // duplicate member
      {R"({"x":1,"y":2})", {}},                          // no kind
      {R"({"k":"pt","x":1.5,"y":2})", {}},               // not an integer
      {R"({"k":"pt","x":1,"y":2} )" + std::string(1024, ' '), {}},  // over 1024 bytes
      {"not json", {}},
  };
  for (const auto& c : cases) {
    testing::FakeRecorder rec;
    std::stop_source end;
    auto s = newDrawSession(std::make_shared<testing::FakeDrawer>(rec), end.get_token());
    s->handleText(c.msg);
    EXPECT_EQ(rec.Calls(), c.calls) << c.msg;
  }
}

TEST(DrawSession, RateWindowAndOneClearAtTheEnd) {
  base::FakeClock clock;
  testing::FakeRecorder rec;
  std::stop_source end;
  auto s = newDrawSession(std::make_shared<testing::FakeDrawer>(rec), end.get_token(), clock);
  // 121 points within one window on the fake clock, so the last is dropped.
  for (int i = 0; i < 121; i++) s->handleText(R"({"k":"pt","x":1,"y":1})");
  EXPECT_EQ(rec.CallsTo("DrawPoint").size(), 120u);
  // One second later a fresh window lets the next point through.
  clock.Advance(std::chrono::seconds(1));
  s->handleText(R"({"k":"pt","x":2,"y":2})");
  EXPECT_EQ(rec.CallsTo("DrawPoint").size(), 121u);
  EXPECT_TRUE(rec.CallsTo("DrawClear").empty());

  // The session ends without a clear from the console: the drawer is cleared once.
  end.request_stop();
  // The repeated stop request does not run the callback again.
  end.request_stop();
  EXPECT_EQ(rec.CallsTo("DrawClear").size(), 1u);
  // Destroying the session adds no further clear.
  s.reset();
  EXPECT_EQ(rec.CallsTo("DrawClear").size(), 1u);

  // A service made after the end clears at once.
  testing::FakeRecorder late;
  // The token has already stopped, so the clear happens inside the constructor.
  auto t = newDrawSession(std::make_shared<testing::FakeDrawer>(late), end.get_token());
  EXPECT_EQ(late.Calls(), std::vector<std::string>{"DrawClear"});
}

}  // namespace
}  // namespace agent
