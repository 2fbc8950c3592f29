#include "internal/agent/webrtc/webrtc_lowwater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace agent::gstrtc {
namespace {

using namespace std::chrono_literals;

TEST(LowWater, ReportsTheCrossingDownOncePerRise) {
  uint64_t sent = 0;
  LowWater lw([&] { return sent; });
  lw.Give(500);  // no threshold yet: not watched
  sent = 500;
  EXPECT_FALSE(lw.Moved());
  lw.SetThreshold(100);
  lw.Give(300);
  EXPECT_EQ(lw.Buffered(), 300u);
  sent = 600;  // 200 left: still above
  EXPECT_FALSE(lw.Moved());
  sent = 700;  // at the threshold: crossed
  EXPECT_TRUE(lw.Moved());
  sent = 800;
  EXPECT_FALSE(lw.Moved());  // once per rise
  lw.Give(50);               // not above: no new rise
  sent = 850;
  EXPECT_FALSE(lw.Moved());
  // A message given back that leaves the amount at the threshold is a crossing too.
  lw.Give(150);
  EXPECT_TRUE(lw.Return(150));
  EXPECT_EQ(lw.Buffered(), 0u);
}

// One thread gives messages until the amount is well above the threshold and then waits for the report
// that it crossed down again, while another drains the stream; the report goes to the sender as the
// event queue would take it. The drain's decision and its application are pulled apart while the sender
// gives (as when the encoder's thread is preempted there): no crossing may be missed.
TEST(LowWater, NoCrossingIsMissedWhileTheSenderGivesAndTheAssociationDrains) {
#ifdef __SANITIZE_ADDRESS__
  constexpr int kCrossings = 1000;  // the interleavings are what counts, not the memory
#else
  constexpr int kCrossings = 10000;
#endif
  constexpr uint64_t kMessage = 1024, kChunk = 512, kThreshold = 128 * 1024, kHigh = 512 * 1024;
  std::atomic<uint64_t> handed{0}, sent{0};
  std::atomic<bool> giving{false};
  LowWater lw([&] { return sent.load(); }, [&](LowWater::Step step) {
    // The drain, between its decision and applying it, waits for the sender's round to end (at most
    // 200 µs: with the decision taken under a lock, the round waits for the drain instead).
    if (step != LowWater::Step::Fall) return;
    const auto until = std::chrono::steady_clock::now() + 200us;
    while (giving.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  lw.SetThreshold(kThreshold);

  std::mutex mu;
  std::condition_variable cv;
  int reports = 0;
  std::atomic<bool> stop{false};
  std::jthread drain([&] {
    while (!stop.load()) {
      const uint64_t h = handed.load(), s = sent.load();
      if (s >= h) {
        std::this_thread::yield();
        continue;
      }
      sent.store(std::min(h, s + kChunk));
      if (lw.Moved()) {
        std::lock_guard g(mu);
        reports++;
        cv.notify_all();
      }
    }
  });

  int seen = 0, crossings = 0, early = 0;
  for (; crossings < kCrossings; crossings++) {
    giving = true;
    while (lw.Buffered() < kHigh) {
      lw.Give(kMessage);
      handed += kMessage;
    }
    giving = false;
    // A report of a crossing earlier in this round (the drain caught up for a moment) comes before the
    // amount is back under the threshold: the sender looks again, as the channel's users do, and waits on.
    bool crossed = false;
    while (!crossed) {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, 10s, [&] { return reports > seen; })) break;
      seen = reports;
      lk.unlock();
      crossed = lw.Buffered() <= kThreshold;
      if (!crossed) early++;
    }
    if (!crossed) break;
  }
  stop = true;
  EXPECT_EQ(crossings, kCrossings) << "the crossing after rise " << crossings + 1 << " was never reported ("
                                   << early << " reports came while the amount was still above)";
}

}  // namespace
}  // namespace agent::gstrtc
