/*
 * Tests the VP8 encoder wrapper and its native object: the thread-count rule, a
 * capture-encode-decode round trip judged by PSNR and key flags, time stamps under a held
 * performance counter, and refusals of bad sizes, bad frames and use after Close.
 */
#include "internal/agent/winplat/encoder.h"

#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "internal/agent/winplat/native/encoder.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/sysinfo.h"
#include "internal/agent/winplat/platform.h"
#include "internal/agent/winplat/testing/layout.h"

namespace winplat {
namespace {

using namespace std::chrono_literals;
using testing::ScopedLayout;

TEST(Encoder, ThreadsFollowTheProcessorCount) {
  struct Case {
    int logical, want;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {6, 3}, {8, 4}, {16, 4}, {128, 4}};
  // The rule halves the count, then clamps to 1..4: 3 gives 1, 6 gives 3, and 16 gives 8, clamped
  // to 4.
  for (const Case& c : cases) EXPECT_EQ(EncoderThreads(c.logical), c.want) << c.logical;
}

// Sum of squared differences of two I420 pictures of w x h, the decoded one with its own strides.
double Psnr(const agent::Frame& in, const vpx_image_t& out) {
  // Squares differences over every Y, U and V sample, reading each plane with its own stride. It
  // returns 10*log10(255^2/MSE), or 99 for identical pictures. An MSE of 65.025 gives exactly 30
  // dB.
  double sse = 0;
  size_t n = 0;
  auto plane = [&](const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h) {
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        double d = double(a[y * aStride + x]) - double(b[y * bStride + x]);
        sse += d * d;
      }
    }
    n += static_cast<size_t>(w) * static_cast<size_t>(h);
  };
  plane(in.Y.data(), in.StrideY, out.planes[0], out.stride[0], in.W, in.H);
  plane(in.U.data(), in.StrideU, out.planes[1], out.stride[1], in.W / 2, in.H / 2);
  plane(in.V.data(), in.StrideU, out.planes[2], out.stride[2], in.W / 2, in.H / 2);
  double mse = sse / static_cast<double>(n);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(Encoder, PicturesComeBackThroughTheDecoder) {
  ScopedLayout l("640x360@0,0:primary");
  auto p = New();
  auto cap = p->NewCapturer(0);
  ASSERT_TRUE(cap.has_value());
  auto enc = p->NewEncoder(640, 360, 30, 2500);
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  auto inj = p->Injector();
  inj->SetMonitor(0);
  inj->MouseMove(20000, 30000);

  vpx_codec_ctx_t dec;
  ASSERT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
  double worst = 99, sum = 0;
  int frames = 0;
  // One decoder takes the pictures in order, since the non-key ones depend on earlier ones. The
  // forced pictures 0 and 7 must come back as key, and every other picture must not.
  for (int i = 0; i < 12; i++) {
    if (i > 0) inj->Wheel(0, i % 2 ? -120 : 60);  // scrolling content between pictures
    auto next = (*cap)->Next(1ms);
    ASSERT_TRUE(next.has_value());
    bool force = i == 0 || i == 7;
    auto out = (*enc)->Encode(*next->frame, force);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    ASSERT_FALSE(out->data.empty());
    if (force) EXPECT_TRUE(out->key) << i;
    else EXPECT_FALSE(out->key) << i;
    ASSERT_EQ(vpx_codec_decode(&dec, out->data.data(), static_cast<unsigned>(out->data.size()), nullptr, 0), VPX_CODEC_OK);
    vpx_codec_iter_t it = nullptr;
    vpx_image_t* img = vpx_codec_get_frame(&dec, &it);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->d_w, 640u);
    ASSERT_EQ(img->d_h, 360u);
    double psnr = Psnr(*next->frame, *img);
    worst = std::min(worst, psnr);
    sum += psnr;
    frames++;
  }
  vpx_codec_destroy(&dec);
  std::printf("VP8 round trip at 640x360, 2500 kbit/s: PSNR mean %.1f dB, worst %.1f dB\n", sum / frames, worst);
  RecordProperty("psnr_worst_db", std::to_string(worst));
  EXPECT_GT(worst, 30.0);
}

TEST(Encoder, TimeStampsStrictlyIncrease) {
  std::vector<uint8_t> picture(64 * 48 * 3 / 2, 128);
  int code = 1;
  // code starts at 1, so the next check proves that the open wrote 0.
  zv_enc* e = zv_enc_open(64, 48, 30, 500, 1, 8, 1, &code);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(code, 0);
  const uint8_t* data;
  int len, key;
  // Holding the counter a quarter second past the encoder's start fixes the stamp at 250 ms. The
  // expected first duration, 33, is 1000/30 rounded down.
  sysinfo::HoldPerformanceCounter(e->start + sysinfo::QueryPerformanceFrequency() / 4);  // 250 ms in
  ASSERT_EQ(zv_enc_encode(e, picture.data(), 0, &data, &len, &key), 0);
  EXPECT_EQ(e->lastPts, 250);
  EXPECT_EQ(e->lastDuration, 33u);
  // With the clock unchanged, the stamp still moves one millisecond on. Each duration then spans
  // from the previous stamp: 251 - 250 = 1, and later 1000 - 251 = 749.
  ASSERT_EQ(zv_enc_encode(e, picture.data(), 0, &data, &len, &key), 0);  // same millisecond
  EXPECT_EQ(e->lastPts, 251);
  EXPECT_EQ(e->lastDuration, 1u);
  sysinfo::HoldPerformanceCounter(e->start + sysinfo::QueryPerformanceFrequency());
  ASSERT_EQ(zv_enc_encode(e, picture.data(), 0, &data, &len, &key), 0);
  EXPECT_EQ(e->lastPts, 1000);
  EXPECT_EQ(e->lastDuration, 749u);
  sysinfo::HoldPerformanceCounter(std::nullopt);
  EXPECT_EQ(zv_enc_set_rate(e, 60, 800), 0);
  EXPECT_EQ(e->cfg.rc_target_bitrate, 800u);
  zv_enc_close(e);
  zv_enc_close(nullptr);
}

TEST(Encoder, Errors) {
  auto p = New();
  // A 0x0 size is refused at open, with native code -3.
  auto bad = p->NewEncoder(0, 0, 30, 2500);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "VP8-encoder niet te starten (code -3)");

  auto enc = p->NewEncoder(64, 48, 30, 500);
  ASSERT_TRUE(enc.has_value());
  // A frame that is not one buffer of the encoder's size is refused before the native call reads it.
  std::vector<uint8_t> small(32 * 24 * 3 / 2, 16);
  agent::Frame f;
  f.W = 32;
  f.H = 24;
  f.Y = std::span<uint8_t>(small.data(), 32 * 24);
  f.U = std::span<uint8_t>(small.data() + 32 * 24, 32 * 24 / 4);
  f.V = std::span<uint8_t>(small.data() + 32 * 24 * 5 / 4, 32 * 24 / 4);
  f.StrideY = 32;
  f.StrideU = 16;
  auto r = (*enc)->Encode(f, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "encoderen mislukt (code -1)");
  // An empty frame fails the same size check, because its Y plane is empty.
  EXPECT_FALSE((*enc)->Encode(agent::Frame{}, false).has_value());
  EXPECT_TRUE((*enc)->SetRate(60, 500).has_value());
  (*enc)->Close();
  (*enc)->Close();
  // Close nulls the native pointer, so a second Close does nothing and Encode afterwards fails
  // without a native call.
  EXPECT_FALSE((*enc)->Encode(f, false).has_value());
}

}  // namespace
}  // namespace winplat
