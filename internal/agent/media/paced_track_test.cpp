#include "internal/agent/media/paced_track.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace agent {
namespace {

using namespace std::chrono_literals;

struct FakeVideo : VideoTrack {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<base::Duration> sentAt;
  const base::Clock* clock = nullptr;
  int failOn = -1;  // index of the packet whose write fails
  base::Status WriteRTP(std::span<const uint8_t> p) override {
    packets.emplace_back(p.begin(), p.end());
    if (clock) sentAt.push_back(clock->Mono());
    if (static_cast<int>(packets.size()) - 1 == failOn) return base::Fail("kapot");
    if (failOn >= 0 && static_cast<int>(packets.size()) - 1 > failOn) return base::Fail("later kapot");
    return {};
  }
};

uint16_t Seq(const std::vector<uint8_t>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
uint32_t Ts(const std::vector<uint8_t>& p) {
  return static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 | static_cast<uint32_t>(p[6]) << 8 | p[7];
}
bool Marker(const std::vector<uint8_t>& p) { return p[1] & 0x80; }
uint16_t PictureId(const std::vector<uint8_t>& p) { return static_cast<uint16_t>((p[14] & 0x7F) << 8 | p[15]); }

std::vector<uint8_t> Frame(size_t n) {
  std::vector<uint8_t> f(n);
  std::iota(f.begin(), f.end(), uint8_t{0});
  return f;
}

TEST(rtpVP8Packetizer, CutsFrameIntoBoundedPacketsThatReassemble) {
  // Sequence numbers wrap within the frame; the picture id wraps at 15 bits between frames.
  rtpVP8Packetizer pk(0xFFFE, 0xFFFFFF00, 0x7FFF);
  std::vector<std::vector<uint8_t>> out;
  const auto frame = Frame(5000);
  pk.Packetize(frame, 3000, out);
  ASSERT_EQ(out.size(), 5u);  // 1184 payload bytes per packet
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < out.size(); i++) {
    const auto& p = out[i];
    EXPECT_LE(p.size(), 1200u);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1] & 0x7F, 0) << "payload type is left to the track";
    EXPECT_EQ(Seq(p), static_cast<uint16_t>(0xFFFE + i));
    EXPECT_EQ(Ts(p), 0xFFFFFF00u);
    EXPECT_EQ(Marker(p), i == out.size() - 1);
    EXPECT_EQ(p[12], i == 0 ? 0x90 : 0x80) << "start bit only on the first packet";
    EXPECT_EQ(p[13], 0x80);
    EXPECT_EQ(p[14] & 0x80, 0x80);
    EXPECT_EQ(PictureId(p), 0x7FFF);
    joined.insert(joined.end(), p.begin() + 16, p.end());
  }
  EXPECT_EQ(joined, frame);

  out.clear();
  pk.Packetize(Frame(10), 3000, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(Marker(out[0]));
  EXPECT_EQ(Seq(out[0]), 3);
  EXPECT_EQ(Ts(out[0]), 0xFFFFFF00u + 3000u);  // wraps
  EXPECT_EQ(PictureId(out[0]), 0);

  out.clear();
  pk.Packetize({}, 3000, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(pk.NextTimestamp(), 0xFFFFFF00u + 6000u);
}

TEST(rtpVP8Packetizer, RandomStartDiffers) {
  // Two packetizers almost never start on the same sequence number and timestamp together.
  rtpVP8Packetizer a, b;
  EXPECT_FALSE(a.NextSeq() == b.NextSeq() && a.NextTimestamp() == b.NextTimestamp());
}

TEST(pacedTrack, TimeStepsCarryTheFractionOfATick) {
  struct Case {
    base::Duration frame;
    std::vector<uint32_t> steps;
  };
  const Case cases[] = {
      {33333333ns, {2999, 3000, 3000, 3000, 3000}},
      {40ms, {3600, 3600, 3600, 3600, 3600}},
      {16666667ns, {1500, 1500, 1500, 1500, 1500}},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    auto video = std::make_shared<FakeVideo>();
    pacedTrack t(video, rtpVP8Packetizer(100, 1000, 0), clock, [&](base::Duration d) { clock.Advance(d); });
    for (size_t i = 0; i <= c.steps.size(); i++) ASSERT_TRUE(t.WriteSample(Frame(100), c.frame));
    ASSERT_EQ(video->packets.size(), c.steps.size() + 1);
    for (size_t i = 0; i < c.steps.size(); i++) {
      EXPECT_EQ(Ts(video->packets[i + 1]) - Ts(video->packets[i]), c.steps[i])
          << c.frame.count() << " ns, frame " << i;
    }
  }
}

TEST(pacedTrack, RateFollowsTheVideoBitRateAboveAFloor) {
  const std::pair<int, double> cases[] = {{200, 6.25e6}, {2500, 6.25e6}, {4000, 10e6}, {20000, 50e6}};
  for (auto [kbps, bps] : cases) {
    pacedTrack t(std::make_shared<FakeVideo>());
    t.SetRate(kbps);
    EXPECT_DOUBLE_EQ(t.Rate(), bps) << kbps;
  }
}

TEST(pacedTrack, SpacesLargeFramesAndLetsSmallOnesThrough) {
  base::FakeClock clock;
  auto video = std::make_shared<FakeVideo>();
  video->clock = &clock;
  pacedTrack t(video, rtpVP8Packetizer(1, 1, 1), clock, [&](base::Duration d) { clock.Advance(d); });

  // Up to 32,768 bytes on the wire leave at once from an idle pacer.
  const base::Duration t0 = clock.Mono();
  ASSERT_TRUE(t.WriteSample(Frame(32000), 33ms));
  EXPECT_EQ(clock.Mono(), t0);

  // A 200,000-byte key frame at 2500 kbit/s: 169 packets, about 0.26 s at the pacing rate of which the
  // last 0.042 s are the allowance, so the call returns after about 0.22 s.
  clock.Advance(1s);
  video->packets.clear();
  video->sentAt.clear();
  const base::Duration t1 = clock.Mono();
  ASSERT_TRUE(t.WriteSample(Frame(200000), 33ms));
  const double took = std::chrono::duration<double>(clock.Mono() - t1).count();
  EXPECT_EQ(video->packets.size(), 169u);
  EXPECT_NEAR(took, 0.2175, 0.002);
  for (const auto& p : video->packets) EXPECT_LE(p.size(), 1200u);
  // The first 32 KiB leave without delay, later packets are spaced out.
  EXPECT_EQ(video->sentAt[20], t1);
  EXPECT_GT(video->sentAt[100], video->sentAt[99]);

  // A higher video bit rate paces faster.
  clock.Advance(1s);
  t.SetRate(10000);
  const base::Duration t2 = clock.Mono();
  ASSERT_TRUE(t.WriteSample(Frame(200000), 33ms));
  EXPECT_NEAR(std::chrono::duration<double>(clock.Mono() - t2).count(), (202704 * 8.0 - 262144) / 25e6, 0.001);
}

TEST(pacedTrack, WritesEveryPacketAndReturnsTheFirstError) {
  base::FakeClock clock;
  auto video = std::make_shared<FakeVideo>();
  video->failOn = 1;
  pacedTrack t(video, rtpVP8Packetizer(1, 1, 1), clock, [&](base::Duration d) { clock.Advance(d); });
  auto st = t.WriteSample(Frame(4000), 33ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "kapot");
  EXPECT_EQ(video->packets.size(), 4u);
}

// A stop while a frame is paced out ends the frame's wait and lets none of its remaining packets, nor a later
// frame, out; what left before the stop stays as it was.
TEST(pacedTrack, SendsNothingOnceStopped) {
  base::FakeClock clock;  // never advanced: the frame waits once its allowance has gone out
  auto video = std::make_shared<FakeVideo>();
  pacedTrack t(video, rtpVP8Packetizer(1, 1, 1), clock, {});  // the clock's own waits
  std::jthread writer([&] { EXPECT_TRUE(t.WriteSample(Frame(200000), 33ms)); });
  for (auto until = std::chrono::steady_clock::now() + 20s; clock.Waiters() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the frame never waited";
    std::this_thread::sleep_for(1ms);
  }
  t.Stop();
  writer.join();
  const size_t sent = video->packets.size();
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, 169u) << "the whole frame went out";
  EXPECT_TRUE(t.WriteSample(Frame(1000), 33ms));
  EXPECT_EQ(video->packets.size(), sent);
}

}  // namespace
}  // namespace agent
