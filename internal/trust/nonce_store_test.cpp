#include "internal/trust/nonce_store.h"

#include <gtest/gtest.h>

#include <vector>

namespace trust {
namespace {

TEST(NonceStore, LifetimeIsSixtySecondsInclusive) {
  base::FakeClock clock;
  NonceStore store(clock);
  const Nonce a = store.Issue();
  const Nonce b = store.Issue();
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(store.Consume(a));
  EXPECT_FALSE(store.Consume(a));  // spent
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(store.Consume(b));  // 61 s: too old, and removed
  clock.Advance(-std::chrono::seconds(1));
  EXPECT_FALSE(store.Consume(b));
}

TEST(NonceStore, SeventeenthIssueDropsTheOldest) {
  base::FakeClock clock;
  NonceStore store(clock);
  std::vector<Nonce> issued;
  for (int i = 0; i < 17; ++i) issued.push_back(store.Issue());
  EXPECT_FALSE(store.Consume(issued[0]));
  for (int i = 1; i < 17; ++i) EXPECT_TRUE(store.Consume(issued[i])) << i;
}

TEST(NonceStore, ExpiredNoncesDoNotCountAgainstTheLimit) {
  base::FakeClock clock;
  NonceStore store(clock);
  const Nonce old = store.Issue();
  clock.Advance(std::chrono::seconds(61));
  std::vector<Nonce> fresh;
  for (int i = 0; i < 16; ++i) fresh.push_back(store.Issue());
  EXPECT_FALSE(store.Consume(old));
  for (const Nonce& n : fresh) EXPECT_TRUE(store.Consume(n));
}

TEST(NonceStore, WallClockStepsDoNotMatter) {
  base::FakeClock clock;
  NonceStore store(clock);
  const Nonce a = store.Issue();
  const Nonce b = store.Issue();
  clock.SetWall(clock.Now().Add(std::chrono::hours(2)));
  EXPECT_TRUE(store.Consume(a));
  clock.SetWall(clock.Now().Add(-std::chrono::hours(5)));
  EXPECT_TRUE(store.Consume(b));
}

TEST(NonceStore, UnknownOrMalformedNonces) {
  base::FakeClock clock;
  NonceStore store(clock);
  const Nonce a = store.Issue();
  Nonce other = a;
  other[31] ^= 1;
  EXPECT_FALSE(store.Consume(other));
  EXPECT_FALSE(store.Consume(std::span(a).first(31)));
  EXPECT_FALSE(store.Consume({}));
  EXPECT_TRUE(store.Consume(a));  // the misses above left it open
}

}  // namespace
}  // namespace trust
