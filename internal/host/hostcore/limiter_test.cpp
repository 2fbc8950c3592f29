#include "internal/host/hostcore/limiter.h"

#include <gtest/gtest.h>

namespace hostcore {
namespace {

using namespace std::chrono_literals;

TEST(RejectLimiter, TwentyPerWindowThenOneSummary) {
  RejectLimiter lim;
  base::Duration t = 5h;  // any starting point of the monotonic clock
  int admitted = 0;
  for (int i = 0; i < 25; ++i) {
    auto v = lim.Admit(t + i * 1min, "geweigerd");
    EXPECT_EQ(v.suppressed, 0);
    admitted += v.admitted;
  }
  EXPECT_EQ(admitted, 20);
  // Other outcomes pass inside a full window.
  EXPECT_TRUE(lim.Admit(t + 30min, "beëindigd").admitted);

  // The first entry after the window: the summary of the 5, and a new window.
  auto v = lim.Admit(t + 90min, "geaccepteerd");
  EXPECT_EQ(v.suppressed, 5);
  EXPECT_TRUE(v.admitted);
  // The new window began at that entry, not at the old window's end.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(lim.Admit(t + 90min + 59min, "geweigerd").admitted);
  EXPECT_FALSE(lim.Admit(t + 90min + 59min, "geweigerd").admitted);
  v = lim.Admit(t + 90min + 60min, "geweigerd");
  EXPECT_EQ(v.suppressed, 1);
  EXPECT_TRUE(v.admitted);
}

}  // namespace
}  // namespace hostcore
