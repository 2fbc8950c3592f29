/*
 * Checks the BGRA-to-I420 conversion three ways: hand-computed BT.601 values for pure colours, the
 * rounding of a single 2x2 block, and the dispatching converter against the scalar reference over
 * many widths.
 */
#include "internal/agent/winplat/convert.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "internal/agent/winplat/testing/layout.h"

namespace winplat {
namespace {

TEST(Convert, KnownColours) {
  struct Case {
    vdesk::Bgra c;
    int y, u, v;
  } cases[] = {
      {{255, 255, 255}, 235, 128, 128},
      {{0, 0, 0}, 16, 128, 128},
      {{0, 0, 255}, 82, 90, 240},   // red: U needs the arithmetic shift (-9562 >> 8 is -38)
      {{255, 0, 0}, 41, 240, 110},  // blue
      {{0, 255, 0}, 144, 54, 34},   // green
  };
  for (const Case& c : cases) {
    testing::Yuv got = testing::YuvOf(c.c);
    EXPECT_EQ(got.y, c.y) << int(c.c.b) << "," << int(c.c.g) << "," << int(c.c.r);
    EXPECT_EQ(got.u, c.u) << int(c.c.b) << "," << int(c.c.g) << "," << int(c.c.r);
    EXPECT_EQ(got.v, c.v) << int(c.c.b) << "," << int(c.c.g) << "," << int(c.c.r);
  }
}

TEST(Convert, BlockAverageRoundsOnce) {
  // Blue 0,1 over 0,0 averages to (1+2)>>2 = 0 (rounding row pairs first would give 1); green
  // 255,255 over 255,254 to (1019+2)>>2 = 255.
  uint8_t px[] = {0, 255, 0, 0, 1, 255, 0, 0,  //
                  0, 255, 0, 0, 0, 254, 0, 0};
  // A 2x2 picture gives 4 Y bytes, then U at offset 4 and V at offset 5; with block averages B 0,
  // G 255 and R 0, these come to 54 and 34.
  uint8_t out[6];
  bgra_to_i420(px, 8, 2, 2, out);
  EXPECT_EQ(out[4], ((-74 * 255 + 128) >> 8) + 128);
  EXPECT_EQ(out[5], ((-94 * 255 + 128) >> 8) + 128);
}

TEST(Convert, VectorPathMatchesThePlainOne) {
  std::mt19937 rng(7);
  // The widths straddle 16 and 32, so every mix of 32-, 16- and 2-column steps is covered,
  // including tails after a vector step.
  for (int w : {2, 14, 16, 18, 30, 32, 34, 48, 64, 1366}) {
    for (int h : {2, 4, 10}) {
      int pitch = w * 4 + 12;  // rows with padding
      std::vector<uint8_t> src(static_cast<size_t>(pitch) * h);
      for (auto& b : src) b = static_cast<uint8_t>(rng());
      size_t n = static_cast<size_t>(w) * h * 3 / 2;
      // The two outputs start filled with different bytes, so a byte written by only one path also
      // shows up as a mismatch.
      std::vector<uint8_t> fast(n, 0xAA), plain(n, 0x55);
      detail::BgraToI420(src.data(), pitch, w, h, fast.data());
      detail::BgraToI420Scalar(src.data(), pitch, w, h, plain.data());
      ASSERT_EQ(fast, plain) << w << "x" << h;
    }
  }
}

}  // namespace
}  // namespace winplat
