#include "internal/agent/channels/limiter.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

using std::chrono::milliseconds;

TEST(BucketLimiter, FixedWindows) {
  bucketLimiter l;
  struct Step {
    int at_ms;
    int64_t n;
    bool allowed;
  } steps[] = {
      {0, 3, true},     // 3 of 5
      {100, 2, true},   // 5 of 5
      {200, 1, false},  // would pass the limit: refused, nothing taken
      {999, 0, true},   // nothing asked: still allowed at the limit
      {999, -1, false}, // a negative amount is always refused
      {1000, 5, true},  // a new window begins a full second after the first
      {1500, 1, false},
      {2100, 6, false},  // more than the limit at once
      {2100, 5, true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(l.allowN(milliseconds(s.at_ms), 5, s.n), s.allowed) << "at " << s.at_ms << " ms, n " << s.n;
  }
}

TEST(BucketLimiter, RefusedRequestTakesNothing) {
  bucketLimiter l;
  ASSERT_TRUE(l.allowN(milliseconds(0), 10, 8));
  EXPECT_FALSE(l.allowN(milliseconds(1), 10, 3));
  EXPECT_TRUE(l.allowN(milliseconds(2), 10, 2));
  EXPECT_FALSE(l.allowN(milliseconds(3), 10, 1));
}

}  // namespace
}  // namespace agent
