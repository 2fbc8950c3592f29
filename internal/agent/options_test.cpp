/*
 * Tests that the defaults fill only unset options, and that the run result starts as a connection
 * failure with the value set last winning.
 */
#include "internal/agent/options.h"

#include <gtest/gtest.h>

#include "internal/agent/result.h"

namespace agent {
namespace {

TEST(Options, DefaultsFillOnlyWhatIsUnset) {
  const Options d = WithDefaults({});
  EXPECT_EQ(d.ConsentTimeout, std::chrono::seconds(180));
  EXPECT_EQ(d.MaxSession, std::chrono::hours(8));
  ASSERT_NE(d.Out, nullptr);
  // The defaults must be usable objects, not only non-null, so they are called here.
  d.Out->Write("gaat nergens heen\n");
  ASSERT_NE(d.UI, nullptr);
  EXPECT_FALSE(d.UI->EndRequests());
  d.UI->Status("niemand kijkt");

  Options set;
  set.ConsentTimeout = std::chrono::seconds(5);
  set.MaxSession = std::chrono::minutes(1);
  auto ui = std::make_shared<noUI>();
  set.UI = ui;
  const Options kept = WithDefaults(set);
  EXPECT_EQ(kept.ConsentTimeout, std::chrono::seconds(5));
  EXPECT_EQ(kept.MaxSession, std::chrono::minutes(1));
  EXPECT_EQ(kept.UI, ui);
}

TEST(Result, StartsAsAConnectionFailureAndTheLastSetWins) {
  ResultState r;
  // 1 is ConnectionFailed, 0 is Normal and 2 is Permanent, per the enum's values.
  EXPECT_EQ(int(r.Get()), 1);
  r.Set(Result::Permanent);
  r.Set(Result::Normal);  // an accepted session after a permanent error
  EXPECT_EQ(int(r.Get()), 0);
  r.Set(Result::Permanent);
  EXPECT_EQ(int(r.Get()), 2);
}

}  // namespace
}  // namespace agent
