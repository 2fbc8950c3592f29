#include "internal/httpc/lookup.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/httpc/testing/held_lookup.h"

namespace httpc {
namespace {

using namespace std::chrono_literals;
using Endpoints = base::Result<std::vector<boost::asio::ip::tcp::endpoint>>;

const GiveUp kWhy{base::Error(std::string("afgebroken")), base::Error(std::string("time-out"))};

// Waits (in real time, generously) until n waits are in progress on the clock.
bool waitersReach(const base::FakeClock& clock, int n) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (clock.Waiters() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<std::future<Endpoints>> dial(const std::vector<std::string>& hosts, const Lookup& lookup,
                                         const base::Clock& clock, std::stop_token stop) {
  std::vector<std::future<Endpoints>> out;
  for (const auto& h : hosts) {
    out.push_back(std::async(std::launch::async, [=, &clock] {
      return Resolve(h, 443, lookup, clock, stop, std::chrono::hours(1), kWhy);
    }));
  }
  return out;
}

// A lookup that never answers, and dials that keep coming for the same name: they all wait for the
// one lookup in flight, later ones included, however often the earlier ones gave up; its answer
// reaches every one that still waits.
TEST(Lookup, DialsOfOneNameJoinTheLookupInFlight) {
  testing::HeldLookup lookup;
  base::FakeClock clock;
  const std::vector<std::string> same(20, "server.test");

  std::stop_source first;
  auto waits = dial(same, lookup.Fn(), clock, first.get_token());
  ASSERT_TRUE(waitersReach(clock, 20));
  EXPECT_EQ(lookup.Asked(), 1);
  // A stop ends the waits, though the lookup has not answered.
  first.request_stop();
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready) << "a stop did not end the wait";
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "afgebroken");
  }

  // Later dials find the same lookup still in flight and wait for it, not for a new one.
  std::stop_source later;
  waits = dial(same, lookup.Fn(), clock, later.get_token());
  ASSERT_TRUE(waitersReach(clock, 20));
  EXPECT_EQ(lookup.Asked(), 1);
  lookup.Answer({"192.0.2.7"});
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    auto r = w.get();
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().address().to_string(), "192.0.2.7");
  }
  // Once answered, the name is looked up anew.
  auto again = dial({"server.test"}, lookup.Fn(), clock, later.get_token());
  ASSERT_TRUE(waitersReach(clock, 1));
  EXPECT_EQ(lookup.Asked(), 2);
  lookup.Answer();
  ASSERT_TRUE(again[0].get());
}

// Dials to many names that never answer: no more than the cap of lookups is ever started; a dial
// past it fails at once with its own error instead of starting one, and dials that join a name in
// flight still wait for it. Once the lookups answer, new ones can start.
TEST(Lookup, LookupsInFlightHaveACap) {
  testing::HeldLookup lookup;
  base::FakeClock clock;
  std::stop_source stop;
  std::vector<std::string> names;
  for (int i = 0; i < kMaxLookups; ++i) names.push_back("n" + std::to_string(i) + ".test");
  auto waits = dial(names, lookup.Fn(), clock, stop.get_token());
  ASSERT_TRUE(waitersReach(clock, kMaxLookups));
  EXPECT_EQ(lookup.Asked(), kMaxLookups);

  // Past the cap: a new name fails at once, without a wait and without a lookup.
  for (int i = 0; i < 3 * kMaxLookups; ++i) {
    const std::string name = "extra" + std::to_string(i) + ".test";
    auto past = dial({name}, lookup.Fn(), clock, stop.get_token());
    ASSERT_EQ(past[0].wait_for(10s), std::future_status::ready) << name << " waited past the cap";
    auto r = past[0].get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), name + ": te veel naamopzoekingen tegelijk");
  }
  EXPECT_EQ(lookup.Asked(), kMaxLookups);
  // A name in flight is joined, cap or not.
  auto joined = dial({"n0.test"}, lookup.Fn(), clock, stop.get_token());
  ASSERT_TRUE(waitersReach(clock, kMaxLookups + 1));
  EXPECT_EQ(lookup.Asked(), kMaxLookups);

  lookup.Answer();
  for (auto& w : waits) ASSERT_TRUE(w.get());
  ASSERT_TRUE(joined[0].get());
  auto after = dial({"extra0.test"}, lookup.Fn(), clock, stop.get_token());
  ASSERT_TRUE(waitersReach(clock, 1));
  EXPECT_EQ(lookup.Asked(), kMaxLookups + 1);
  lookup.Answer();
  ASSERT_TRUE(after[0].get());
}

}  // namespace
}  // namespace httpc
