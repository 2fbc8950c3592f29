#include "internal/agent/chan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/agent/ui.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(Chan, DropsWhenFullAndDrainsAfterClose) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3));  // full: dropped, never waits
  c.Close();
  EXPECT_FALSE(c.TrySend(4));
  EXPECT_EQ(c.Recv({}), 1);
  EXPECT_EQ(c.TryRecv(), 2);
  EXPECT_EQ(c.Recv({}), std::nullopt);  // closed and empty: returns at once
}

TEST(Chan, WaitEndsOnValueStopOrTimeOut) {
  auto c = std::make_shared<Chan<std::string>>(1);
  Receiver<std::string> r(c);
  std::jthread sender([c] { c->TrySend("hallo"); });
  EXPECT_EQ(r.Recv({}), "hallo");

  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(r.Recv(stop.get_token()), std::nullopt);

  base::FakeClock clock;
  std::jthread advancer([&](std::stop_token st) {
    while (!st.stop_requested()) {
      clock.Advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(r.RecvFor(clock, {}, 1s), std::nullopt);
  advancer.request_stop();
}

TEST(Chan, AMissingStreamNeverDelivers) {
  // The user interface of a host without one offers no end requests: the watcher must still stop.
  noUI ui;
  Receiver<Signal> ends = ui.EndRequests();
  EXPECT_FALSE(ends);
  EXPECT_EQ(ends.TryRecv(), std::nullopt);
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(ends.Recv(stop.get_token()), std::nullopt);
}

}  // namespace
}  // namespace agent
