/*
 * Tests DecodeDIB and EncodeDIB on bitmaps built byte by byte with the Dib builder. It covers a
 * table of single-field breakages that must all be refused with ErrBadDIB, the alpha heuristic and
 * the mask layouts, row padding and row order, the encoder's exact bytes, and round trips.
 */
#include "internal/agent/channels/dib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace agent {
namespace {

// A bitmap built field by field; pixel bytes are appended by the cases.
struct Dib {
  // The defaults describe a valid 1x1 plain 32-bit bitmap with a 40-byte header.
  uint32_t headerSize = 40;
  int32_t width = 1;
  int32_t height = 1;
  uint16_t planes = 1;
  uint16_t bpp = 32;
  uint32_t compression = 0;
  uint32_t colours = 0;
  std::vector<uint32_t> masks{};  // written at offset 40 on (inside the header or after it)
  std::vector<uint8_t> pixels{};

  // Header fields land at their fixed offsets and masks from 40 on. A zeroed colour table of 4
  // bytes per entry follows, then the pixel bytes as given.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> d(headerSize);
    auto put32 = [&](size_t off, uint32_t v) {
      // Writing past the current end grows the buffer, so masks after a 40-byte header push it to
      // 52 bytes.
      if (d.size() < off + 4) d.resize(off + 4);
      for (int i = 0; i < 4; ++i) d[off + i] = uint8_t(v >> (8 * i));
    };
    put32(0, headerSize);
    put32(4, uint32_t(width));
    put32(8, uint32_t(height));
    d[12] = uint8_t(planes);
    d[13] = uint8_t(planes >> 8);
    d[14] = uint8_t(bpp);
    d[15] = uint8_t(bpp >> 8);
    put32(16, compression);
    put32(32, colours);
    for (size_t i = 0; i < masks.size(); ++i) put32(40 + 4 * i, masks[i]);
    d.resize(std::max<size_t>(d.size(), headerSize));
    d.resize(d.size() + 4 * colours);
    d.insert(d.end(), pixels.begin(), pixels.end());
    return d;
  }
};

TEST(DecodeDIB, RefusesWhatItDoesNotSupport) {
  struct Case {
    std::string name;
    std::function<void(Dib&)> change;
  };
  // Each case is a whole bitmap but for the one field it breaks, so the refusal is that field's.
  auto with = [&](auto change) {
    Dib d;
    change(d);
    // Only when a case set no pixels, enough 0x7F rows for the changed size are added, so a
    // refusal can't come from short data. For example, the default 1x1 at 32 bits gets
    // (32+31)/32*4 = 4 bytes.
    if (d.pixels.empty()) {
      const size_t bpp = d.bpp >= 24 ? d.bpp : 32;
      const size_t w = d.width > 0 ? size_t(d.width) : 1;
      // Zero or negative sizes count as 1, and the height's sign is dropped.
      const size_t h = d.height != 0 ? size_t(std::abs(int64_t(d.height))) : 1;
      d.pixels.resize((bpp * w + 31) / 32 * 4 * h, 0x7F);
    }
    return d;
  };
  // In "too many pixels", 8192 x 2026 = 16,596,992 passes both side limits but exceeds 16,588,800;
  // "bitfields header 41..55" uses 52, inside the refused range.
  const std::vector<Case> cases = {
      {"mask not 8 bits", [](Dib& d) { d.compression = 3, d.masks = {0x0000FFF0, 0xFF00, 0xFF}; }},
      {"mask split", [](Dib& d) { d.compression = 3, d.masks = {0x00FF00FF, 0xFF00, 0xFF0000}; }},
      {"alpha mask not 8 bits", [](Dib& d) {
         // The 124-byte header holds all four masks; the alpha mask 0xF0000000 is not a whole
         // byte.
         d.headerSize = 124, d.compression = 3, d.masks = {0xFF0000, 0xFF00, 0xFF, 0xF0000000};
       }},
      {"16 bits", [](Dib& d) { d.bpp = 16; }},
      {"8 bits", [](Dib& d) { d.bpp = 8; }},
      {"RLE8", [](Dib& d) { d.compression = 1; }},
      {"RLE4", [](Dib& d) { d.compression = 2; }},
      {"alpha bitfields", [](Dib& d) { d.compression = 6; }},
      {"bitfields with 24 bits", [](Dib& d) { d.bpp = 24, d.compression = 3, d.masks = {0xFF0000, 0xFF00, 0xFF}; }},
      {"two planes", [](Dib& d) { d.planes = 2; }},
      {"width 0", [](Dib& d) { d.width = 0; }},
      {"negative width", [](Dib& d) { d.width = -1; }},
      {"height 0", [](Dib& d) { d.height = 0; }},
      {"height -8193", [](Dib& d) { d.height = -8193; }},
      {"width 8193", [](Dib& d) { d.width = 8193; }},
      {"too many pixels", [](Dib& d) { d.width = 8192, d.height = 2026, d.bpp = 24; }},
      {"300 colours", [](Dib& d) { d.colours = 300; }},
      {"header 39", [](Dib& d) { d.headerSize = 39; }},
      {"header 1025", [](Dib& d) { d.headerSize = 1025; }},
      {"bitfields header 41..55", [](Dib& d) { d.headerSize = 52, d.compression = 3, d.masks = {0xFF0000, 0xFF00, 0xFF}; }},
  };
  // Each broken bitmap must fail with the sentinel itself and its exact text.
  for (const auto& c : cases) {
    auto r = DecodeDIB(with(c.change).Bytes());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrBadDIB)) << c.name;
    EXPECT_EQ(r.error().Text(), "ongeldige of niet ondersteunde DIB") << c.name;
  }

  // The unbroken bitmap behind the cases decodes.
  EXPECT_TRUE(DecodeDIB(with([](Dib&) {}).Bytes()).has_value());

  // Shorter than a header, and a header size beyond the data.
  EXPECT_FALSE(DecodeDIB(std::vector<uint8_t>(39)).has_value());
  // A 124-byte header cut to 100 bytes, so the declared size exceeds the data.
  auto cut = with([](Dib& d) { d.headerSize = 124; }).Bytes();
  cut.resize(100);
  EXPECT_FALSE(DecodeDIB(cut).has_value());
  // Bitfields after a 40-byte header need the 12 mask bytes.
  Dib masksCut{.compression = 3};
  auto noMasks = masksCut.Bytes();
  // 40 header bytes and no masks, padded to 51: one byte short of the 52 that masks after a
  // 40-byte header need.
  noMasks.resize(51);
  EXPECT_FALSE(DecodeDIB(noMasks).has_value());
}

TEST(DecodeDIB, AlphaRules) {
  struct Case {
    std::string name;
    Dib dib;
    std::vector<uint8_t> want;  // RGBA of both pixels
  };
  // Two pixels stored blue, green, red, then a fourth byte that is zero in both.
  const std::vector<uint8_t> zeroAlpha = {0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 0};
  // The second pixel's fourth byte is 1, which turns alpha on for both, so the first comes out
  // with alpha 0.
  const std::vector<uint8_t> oneAlpha = {0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 1};
  // In the moved-channels case the first pixel reads as 0x30992010. Red mask 0xFF gives 0x10,
  // green gives 0x20, blue mask 0xFF000000 gives 0x30, and the 0x99 byte is ignored. With no alpha
  // mask after a 40-byte header, alpha is 255.
  const std::vector<Case> cases = {
      {"RGB, fourth bytes all zero: opaque", Dib{.width = 2, .pixels = zeroAlpha},
       {0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255}},
      {"RGB, one fourth byte set: alpha everywhere", Dib{.width = 2, .pixels = oneAlpha},
       {0x10, 0x20, 0x30, 0, 0x40, 0x50, 0x60, 1}},
      {"V5 bitfields with alpha mask",
       Dib{.headerSize = 124, .width = 2, .compression = 3, .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
           .pixels = {0x30, 0x20, 0x10, 0x80, 0x60, 0x50, 0x40, 0}},
       {0x10, 0x20, 0x30, 0x80, 0x40, 0x50, 0x60, 0}},
      {"V5 bitfields without alpha mask",
       Dib{.headerSize = 124, .width = 2, .compression = 3, .masks = {0xFF0000, 0xFF00, 0xFF, 0},
           .pixels = {0x30, 0x20, 0x10, 0x80, 0x60, 0x50, 0x40, 0}},
       {0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255}},
      {"40-byte header with masks after it, channels moved",
       Dib{.width = 2, .compression = 3, .masks = {0xFF, 0xFF00, 0xFF000000},
           .pixels = {0x10, 0x20, 0x99, 0x30, 0x40, 0x50, 0x99, 0x60}},
       {0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255}},
      {"colour table skipped", Dib{.width = 2, .colours = 3, .pixels = zeroAlpha},
       {0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255}},
  };
  for (const auto& c : cases) {
    auto r = DecodeDIB(c.dib.Bytes());
    // On failure the decoder's error text is printed with the case name.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->W, 2) << c.name;
    EXPECT_EQ(r->H, 1) << c.name;
    EXPECT_EQ(r->Pix, c.want) << c.name;
  }
}

TEST(DecodeDIB, PaddedRowsAndRowOrder) {
  // 3x2 at 24 bits: 9 bytes of pixels padded to a 12-byte stride.
  std::vector<uint8_t> rows = {
      1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE,  // first stored row
      11, 12, 13, 14, 15, 16, 17, 18, 19, 0xEE, 0xEE, 0xEE,
  };
  // The stride is 12: three 3-byte pixels plus three 0xEE padding bytes that must never reach the
  // output.
  Dib dib{.width = 3, .height = 2, .bpp = 24, .pixels = rows};
  // Each stored row as RGBA, its bytes swapped from blue-green-red, with alpha 255.
  const std::vector<uint8_t> first = {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255};
  const std::vector<uint8_t> second = {13, 12, 11, 255, 16, 15, 14, 255, 19, 18, 17, 255};

  auto up = DecodeDIB(dib.Bytes());  // positive height: bottom row stored first
  ASSERT_TRUE(up.has_value());
  // With a positive height the last stored row becomes the picture's first.
  EXPECT_EQ(std::vector<uint8_t>(up->Pix.begin(), up->Pix.begin() + 12), second);
  EXPECT_EQ(std::vector<uint8_t>(up->Pix.begin() + 12, up->Pix.end()), first);

  dib.height = -2;  // top row stored first
  auto down = DecodeDIB(dib.Bytes());
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(std::vector<uint8_t>(down->Pix.begin(), down->Pix.begin() + 12), first);

  // The last row must be whole, padding included.
  dib.pixels.pop_back();
  // The 23 remaining row bytes hold one whole 12-byte row, fewer than the 2 declared.
  EXPECT_FALSE(DecodeDIB(dib.Bytes()).has_value());
}

TEST(EncodeDIB, WritesA32BitBottomUpBitmap) {
  Image img(2, 1);
  img.Pix = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  const auto d = EncodeDIB(img);
  ASSERT_EQ(d.size(), 48u);
  std::vector<uint8_t> header(40);
  // Header size 40, width 2, height 1, one plane, 32 bits, and 8 image bytes at offset 20;
  // compression and the rest stay zero.
  header[0] = 40, header[4] = 2, header[8] = 1, header[12] = 1, header[14] = 32, header[20] = 8;
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 40), header);
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 40, d.end()),
            (std::vector<uint8_t>{0x30, 0x20, 0x10, 0x40, 0x70, 0x60, 0x50, 0x80}));
}

TEST(EncodeDIB, RoundTripKeepsThePixels) {
  Image img(5, 3);  // 20-byte rows, three of them: row order matters
  // Values i*7+1 (mod 256) put non-zero bytes in the alpha positions, e.g. 22 at index 3, so alpha
  // is kept and the picture comes back equal.
  for (size_t i = 0; i < img.Pix.size(); ++i) img.Pix[i] = uint8_t(i * 7 + 1);
  auto back = DecodeDIB(EncodeDIB(img));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, img);

  // Nothing in the bitmap tells a transparent picture from an opaque one that left alpha empty.
  Image clear(2, 2);
  for (size_t i = 0; i < clear.Pix.size(); i += 4) clear.Pix[i] = 9;
  auto opaque = DecodeDIB(EncodeDIB(clear));
  ASSERT_TRUE(opaque.has_value());
  for (size_t i = 0; i < opaque->Pix.size(); i += 4) {
    EXPECT_EQ(opaque->Pix[i], 9);
    // With zero fourth bytes throughout, the decoder treats the picture as opaque.
    EXPECT_EQ(opaque->Pix[i + 3], 255);
  }
}

}  // namespace
}  // namespace agent
