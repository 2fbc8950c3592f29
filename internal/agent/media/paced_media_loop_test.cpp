#include "internal/agent/media/paced_media_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "internal/agent/testing/fake_platform.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::FakePlatformCore;
using testing::FakeEncodedSource;

struct Sink : VideoTrack {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> packets;
  base::Status WriteRTP(std::span<const uint8_t> p) override {
    std::lock_guard g(mu);
    packets.emplace_back(p.begin(), p.end());
    return {};
  }
  size_t Count() {
    std::lock_guard g(mu);
    return packets.size();
  }
  // The first payload byte of packet i (the fake encoders put the picture number there).
  uint8_t Payload(size_t i) {
    std::lock_guard g(mu);
    return packets.at(i).at(16);
  }
};

struct Lines : Writer {
  std::mutex mu;
  std::string text;
  void Write(std::string_view t) override {
    std::lock_guard g(mu);
    text += t;
  }
  std::string Text() {
    std::lock_guard g(mu);
    return text;
  }
};

// Polls (in real time) until cond holds; fails after 5 s.
template <class F>
void Eventually(F cond, const char* what) {
  for (int i = 0; i < 5000 && !cond(); i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cond()) << what;
}

bool Has(const std::vector<std::string>& calls, const std::string& c) {
  return std::find(calls.begin(), calls.end(), c) != calls.end();
}

TEST(mediaLoop, StartsOnTheLastPrimaryScreen) {
  struct Case {
    std::vector<protocol::Monitor> monitors;
    int want;
  };
  const Case cases[] = {
      {{{.i = 0, .w = 800, .h = 600}, {.i = 1, .w = 800, .h = 600}}, 0},
      {{{.i = 0, .w = 800, .h = 600}, {.i = 3, .w = 800, .h = 600, .primary = true}}, 3},
      {{{.i = 0, .w = 800, .h = 600, .primary = true}, {.i = 1, .w = 800, .h = 600, .primary = true}}, 1},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<FakePlatform<>>();
    p->monitors = c.monitors;
    mediaLoop loop(p, std::make_shared<pacedTrack>(std::make_shared<Sink>()), DiscardWriter());
    EXPECT_EQ(loop.monitor(), c.want);
    EXPECT_EQ(p->Calls(), std::vector<std::string>{"SetMonitor " + std::to_string(c.want)});
  }
}

TEST(mediaLoop, RelaysEncodedFramesAndFollowsTheOperator) {
  auto p = std::make_shared<FakePlatform<FakeEncodedSource>>();
  auto sink = std::make_shared<Sink>();
  auto track = std::make_shared<pacedTrack>(sink);
  auto loop = std::make_shared<mediaLoop>(p, track, DiscardWriter(), base::SystemClock(),
                                          mediaLoopTimings{.sampleWait = 5ms});
  p->ClearCalls();
  ASSERT_TRUE(loop->start());
  // The source is started by the time start returns: what the session tells the platform next (the
  // session bar) comes after it.
  EXPECT_EQ(p->Calls(), std::vector<std::string>{"StartVideo 0 30 2500"});

  ASSERT_TRUE(p->samples.TrySend({std::vector<uint8_t>(100, 7), 33ms}));
  ASSERT_TRUE(p->samples.TrySend({{}, 33ms}));  // an empty frame is not sent
  ASSERT_TRUE(p->samples.TrySend({std::vector<uint8_t>(3000, 8), 33ms}));
  Eventually([&] { return sink->Count() == 4; }, "four packets");
  EXPECT_EQ(sink->Payload(0), 7);
  EXPECT_EQ(sink->Payload(1), 8);

  loop->setRate(15, 4000);
  Eventually([&] { return Has(p->Calls(), "SetVideo 0 15 4000"); }, "SetVideo on a rate change");
  EXPECT_DOUBLE_EQ(track->Rate(), 10e6);
  loop->setMonitor(1);
  Eventually([&] { return Has(p->Calls(), "SetVideo 1 15 4000"); }, "SetVideo on a screen change");
  loop->requestKeyFrame();
  Eventually([&] { return Has(p->Calls(), "KeyFrame"); }, "KeyFrame");
  loop->stop();
  EXPECT_EQ(p->Calls(), (std::vector<std::string>{"StartVideo 0 30 2500", "SetVideo 0 15 4000", "SetVideo 1 15 4000",
                                                  "KeyFrame", "StopVideo"}));
  loop->stop();  // again: no effect
}

TEST(mediaLoop, StatisticsPerWindow) {
  base::FakeClock clock;
  auto p = std::make_shared<FakePlatform<FakeEncodedSource>>();  // the source waits in real time
  auto sink = std::make_shared<Sink>();
  auto loop = std::make_shared<mediaLoop>(p, std::make_shared<pacedTrack>(sink), DiscardWriter(), clock,
                                          mediaLoopTimings{.sampleWait = 5ms});
  ASSERT_TRUE(loop->start());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(p->samples.TrySend({std::vector<uint8_t>(10, 1), 33ms}));
  Eventually([&] { return sink->Count() == 3; }, "three frames");
  EXPECT_EQ(loop->stats(), std::make_pair(0.0, 0.0));  // the first window is not over
  clock.Advance(1s);
  EXPECT_EQ(loop->stats(), std::make_pair(3.0, 0.0));
  EXPECT_EQ(loop->stats(), std::make_pair(3.0, 0.0));  // within the next window: unchanged
  for (int i = 0; i < 2; i++) ASSERT_TRUE(p->samples.TrySend({std::vector<uint8_t>(10, 1), 33ms}));
  Eventually([&] { return sink->Count() == 5; }, "two more frames");
  clock.Advance(3s);
  EXPECT_EQ(loop->stats(), std::make_pair(0.7, 0.0));  // 2 frames in 3 s
  loop->stop();
}

// A fake clock that counts the waits that have begun, so a test can advance time exactly when the
// loop sleeps.
class SteppedClock final : public base::Clock {
 public:
  base::Time Now() const override { return fake.Now(); }
  base::Duration Mono() const override { return fake.Mono(); }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st, base::Duration d,
               const std::function<bool()>& pred) const override {
    const base::Duration deadline = fake.Mono() + d;
    waits++;
    while (!pred()) {
      if (st.stop_requested() || fake.Mono() >= deadline) return pred();
      cv.wait_for(lk, st, 1ms, pred);
    }
    return true;
  }
  // Advances time and waits until the loop sleeps again.
  void Step(base::Duration d) {
    const int w = waits;
    fake.Advance(d);
    Eventually([&] { return waits > w; }, "the loop's next wait");
  }
  base::FakeClock fake;
  mutable std::atomic<int> waits{0};
};

// A capturer whose pictures can be marked unchanged, and an encoder that takes 4 ms of fake time.
struct TestCapturer : Capturer {
  TestCapturer(int w, int h, std::atomic<bool>& unchanged) : buf(size_t(w) * h * 3 / 2), unchanged(unchanged) {
    frame.W = w;
    frame.H = h;
    frame.Y = std::span<uint8_t>(buf.data(), size_t(w) * h);
  }
  void Close() override {}
  base::Result<Next_> Next(std::chrono::milliseconds) override {
    buf[0] = static_cast<uint8_t>(++n);
    return Next_{.frame = &frame, .isNew = !unchanged};
  }
  std::vector<uint8_t> buf;
  Frame frame;
  int n = 0;
  std::atomic<bool>& unchanged;
};

struct TestEncoder : Encoder {
  TestEncoder(FakePlatformCore& rec, base::FakeClock& clock) : rec(rec), clock(clock) {}
  void Close() override { rec.Record("Encoder.Close"); }
  base::Result<Encoded> Encode(const Frame& f, bool key) override {
    rec.Record(fmt::format("Encode {:d}", key));
    clock.Advance(4ms);
    return Encoded{{f.Y[0]}, key};
  }
  base::Status SetRate(int fps, int kbps) override {
    rec.Record(fmt::format("Encoder.SetRate {} {}", fps, kbps));
    return {};
  }
  FakePlatformCore& rec;
  base::FakeClock& clock;
};

struct CapturePlatform : FakePlatformCore {
  explicit CapturePlatform(base::FakeClock& c) : clock(c) {}
  base::Result<std::unique_ptr<Capturer>> NewCapturer(int screen) override {
    auto r = FakePlatformCore::NewCapturer(screen);
    if (!r) return r;
    return std::make_unique<TestCapturer>(640, 360, unchanged);
  }
  base::Result<std::unique_ptr<Encoder>> NewEncoder(int w, int h, int fps, int kbps) override {
    auto r = FakePlatformCore::NewEncoder(w, h, fps, kbps);
    if (!r) return r;
    return std::make_unique<TestEncoder>(*this, clock);
  }
  base::FakeClock& clock;
  std::atomic<bool> unchanged{false};
};

TEST(mediaLoop, CapturesAndEncodesWhenThePlatformCannot) {
  SteppedClock clock;
  auto p = std::make_shared<CapturePlatform>(clock.fake);
  p->monitors = {{.i = 0, .w = 640, .h = 360, .primary = true}, {.i = 1, .w = 640, .h = 360}};
  p->captureError = base::Error("geen scherm");
  auto sink = std::make_shared<Sink>();
  auto out = std::make_shared<Lines>();
  auto loop = std::make_shared<mediaLoop>(p, std::make_shared<pacedTrack>(sink), out, clock);
  p->ClearCalls();
  ASSERT_TRUE(loop->start());

  // No capturer: a message, and a new attempt a second later.
  Eventually([&] { return clock.waits >= 1; }, "the retry wait");
  EXPECT_EQ(out->Text(), "Opname niet te starten: geen scherm\n");
  {
    std::lock_guard g(p->mu);
    p->captureError.reset();
  }
  clock.Step(1s);
  EXPECT_EQ(sink->Count(), 1u);
  EXPECT_EQ(p->Calls(), (std::vector<std::string>{"NewCapturer 0", "NewCapturer 0", "NewEncoder 640 360 30 2500",
                                                  "Encode 1"}));

  // One frame per interval; a key frame when asked for.
  const base::Duration interval = 1000000000ns / 30;
  clock.Step(interval);
  loop->requestKeyFrame();
  clock.Step(interval);
  EXPECT_EQ(sink->Count(), 3u);
  EXPECT_EQ(p->CallsTo("Encode"), (std::vector<std::string>{"Encode 1", "Encode 0", "Encode 1"}));

  // An unchanged picture is not encoded, except once a second.
  p->unchanged = true;
  for (int i = 0; i < 29; i++) clock.Step(interval);
  EXPECT_EQ(sink->Count(), 3u);
  for (int i = 0; i < 2 && sink->Count() == 3; i++) clock.Step(interval);
  EXPECT_EQ(sink->Count(), 4u);

  // A rate change reaches encoder and track; a screen change builds both anew with a key frame.
  p->unchanged = false;
  loop->setRate(10, 5000);
  clock.Step(interval);
  EXPECT_EQ(sink->Count(), 5u);
  EXPECT_TRUE(Has(p->Calls(), "Encoder.SetRate 10 5000"));
  loop->setMonitor(1);
  clock.Step(100ms);
  EXPECT_EQ(sink->Count(), 6u);
  auto calls = p->Calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"Encoder.Close", "NewCapturer 1", "NewEncoder 640 360 10 5000", "Encode 1"}));

  // 6 frames of 4 ms each.
  auto [fps, encMs] = loop->stats();
  EXPECT_GT(fps, 0);
  EXPECT_DOUBLE_EQ(encMs, 4.0);
  loop->stop();
}

// A source whose NextSample does not return until the test lets it.
struct StuckSource : FakePlatformCore, EncodedSource {
  void KeyFrame() override {}
  std::optional<Sample> NextSample(base::Duration) override {
    entered.count_down();
    release.wait();
    return Sample{std::vector<uint8_t>(10, 1), 33ms};
  }
  void SetVideo(int, int, int) override {}
  void StartVideo(int, int, int) override {}
  void StopVideo() override { stopped.count_down(); }
  std::latch entered{1};
  std::latch release{1};
  std::latch stopped{1};
};

TEST(mediaLoop, AStuckSourceIsWaitedForOnceAndNeverAgain) {
  auto p = std::make_shared<StuckSource>();
  auto sink = std::make_shared<Sink>();
  auto loop = std::make_shared<mediaLoop>(p, std::make_shared<pacedTrack>(sink), DiscardWriter(), base::SystemClock(),
                                          mediaLoopTimings{.stopWait = 20ms});
  ASSERT_TRUE(loop->start());
  p->entered.wait();
  loop->stop();  // returns although the loop is still inside NextSample
  // Neither a second stop nor letting the loop go waits for the source again: run on another thread,
  // both are over long before the source returns.
  auto done = std::make_shared<std::promise<void>>();
  auto waited = done->get_future();
  std::thread([loop = std::move(loop), done]() mutable {
    loop->stop();
    loop.reset();
    done->set_value();
  }).detach();
  const bool quick = waited.wait_for(10s) == std::future_status::ready;
  p->release.count_down();
  EXPECT_TRUE(quick) << "stop or the destructor waited for the stuck source again";
  // The loop's task ends on its own once the source returns, and sends nothing after the stop.
  p->stopped.wait();
  waited.wait();
  EXPECT_EQ(sink->Count(), 0u);
}

TEST(mediaLoop, StoppedBeforeItStartedItNeverStarts) {
  // With a fake clock that never moves, a stop that waited for a loop that never ran would not return.
  base::FakeClock clock;
  auto p = std::make_shared<FakePlatform<FakeEncodedSource>>();
  auto loop = std::make_shared<mediaLoop>(p, std::make_shared<pacedTrack>(std::make_shared<Sink>()), DiscardWriter(),
                                          clock, mediaLoopTimings{.stopWait = 1h});
  p->ClearCalls();
  auto stopped = std::async(std::launch::async, [&] { loop->stop(); });
  const bool quick = stopped.wait_for(10s) == std::future_status::ready;
  if (!quick) clock.Advance(2h);
  EXPECT_TRUE(quick) << "stop waited for a loop that never started";
  stopped.wait();
  EXPECT_TRUE(loop->start());  // too late: the session has already ended
  loop.reset();
  EXPECT_EQ(p->Calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace agent
