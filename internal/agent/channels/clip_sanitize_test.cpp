#include "internal/agent/channels/clip_sanitize.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>

#include <random>
#include <string>
#include <vector>

namespace agent {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

Image Picture(int w, int h) {
  Image img(w, h);
  for (size_t i = 0; i < img.Pix.size(); i++) img.Pix[i] = static_cast<uint8_t>(i * 7);
  return img;
}

// A PNG of the picture, made by the check itself.
std::vector<uint8_t> PNGOf(const Image& img) {
  auto r = SanitizeClip({std::string(kMimePNG), {}, img});
  EXPECT_TRUE(r.has_value());
  return r ? r->Data : std::vector<uint8_t>{};
}

// The file with its header's width or height replaced (and the header's checksum made right again).
std::vector<uint8_t> WithSide(std::vector<uint8_t> png, int at, uint32_t v) {
  for (int i = 0; i < 4; i++) png[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  uint32_t crc = static_cast<uint32_t>(crc32(0, png.data() + 12, 17));
  for (int i = 0; i < 4; i++) png[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return png;
}
// Signature (8), length (4), "IHDR" (4), then width at 16 and height at 20.
std::vector<uint8_t> WithWidth(std::vector<uint8_t> png, uint32_t w) { return WithSide(std::move(png), 16, w); }
std::vector<uint8_t> WithHeight(std::vector<uint8_t> png, uint32_t h) { return WithSide(std::move(png), 20, h); }

TEST(SanitizeClip, Text) {
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    std::string mime = std::string(kMimeText);
    std::optional<std::vector<uint8_t>> want;  // nothing: refused
    base::Error err = ErrClipInvalid;
  };
  std::vector<uint8_t> full(1'048'576, 'a');
  std::vector<uint8_t> over(1'048'577, 'a');
  std::vector<Case> cases = {
      {"plain", Bytes("héllo"), std::string(kMimeText), Bytes("héllo")},
      {"exactly 1 MiB", full, std::string(kMimeText), full},
      {"one byte over", over, std::string(kMimeText), std::nullopt, ErrClipTooBig},
      {"NUL removed", Bytes(std::string("a\0b", 3)), std::string(kMimeText), Bytes("ab")},
      {"only NUL", Bytes(std::string("\0\0", 2)), std::string(kMimeText), std::nullopt},
      {"empty", {}, std::string(kMimeText), std::nullopt},
      {"bad UTF-8", {0x61, 0xC3}, std::string(kMimeText), std::nullopt},
      {"other type", Bytes("x"), "text/html", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = SanitizeClip({c.mime, c.in, std::nullopt});
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->Mime, kMimeText) << c.name;
      EXPECT_EQ(r->Data, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(base::Is(r.error(), c.err)) << c.name << ": " << r.error().Text();
    }
  }
}

TEST(SanitizeClip, PictureIsDecodedAndEncodedAnew) {
  Image img = Picture(5, 3);
  auto png = PNGOf(img);
  ASSERT_FALSE(png.empty());
  auto r = SanitizeClip({std::string(kMimePNG), png, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Mime, kMimePNG);
  ASSERT_TRUE(r->Img.has_value());
  EXPECT_EQ(*r->Img, img);
  // Whatever the file carried beyond the picture is gone: the result decodes to the same picture.
  auto again = SanitizeClip({std::string(kMimePNG), r->Data, std::nullopt});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->Img, img);
}

// A paletted PNG of random colour indices: one byte a pixel in the file, four in the picture.
std::vector<uint8_t> PalettePNG(int w, int h) {
  std::mt19937 rng(7);
  std::vector<uint8_t> colours(256 * 3), index(static_cast<size_t>(w) * h);
  for (auto& b : colours) b = static_cast<uint8_t>(rng());
  for (auto& b : index) b = static_cast<uint8_t>(rng());
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  p.width = w;
  p.height = h;
  p.format = PNG_FORMAT_RGB_COLORMAP;
  p.colormap_entries = 256;
  png_alloc_size_t n = 0;
  EXPECT_TRUE(png_image_write_to_memory(&p, nullptr, &n, 0, index.data(), 0, colours.data()));
  std::vector<uint8_t> out(n);
  EXPECT_TRUE(png_image_write_to_memory(&p, out.data(), &n, 0, index.data(), 0, colours.data()));
  out.resize(n);
  return out;
}

TEST(SanitizeClip, LargestPicture) {
  // 8192 x 2025 is exactly the largest area; a plain picture re-encodes small.
  Image img(8192, 2025);
  for (int y = 0; y < img.H; y += 64) std::memset(img.At(0, y), 0x80, 4 * 8192);
  auto r = SanitizeClip({std::string(kMimePNG), {}, img});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Img->W, 8192);
  EXPECT_EQ(r->Img->H, 2025);
  EXPECT_FALSE(r->Data.empty());
}

TEST(SanitizeClip, PictureRefusals) {
  auto good = PNGOf(Picture(2, 2));
  auto broken = good;
  broken.resize(broken.size() - 20);  // the image data is cut short
  std::vector<uint8_t> huge(4'193'281, 0x89);
  auto shape = [](int w, int h) {
    Image i;
    i.W = w;
    i.H = h;  // the bounds are checked before any pixel is looked at
    return i;
  };
  // Random pixels do not compress: the new file would not fit although the picture is in bounds.
  Image noise(1100, 1000);
  std::mt19937 rng(1);
  for (auto& b : noise.Pix) b = static_cast<uint8_t>(rng());
  struct Case {
    std::string name;
    ClipData in;
    base::Error err;
  };
  auto palette = PalettePNG(1400, 1400);
  EXPECT_LT(palette.size(), 2'100'000u);
  std::vector<Case> cases = {
      {"small file, re-encoding over the limit", {std::string(kMimePNG), palette, std::nullopt}, ErrClipTooBig},
      // Passes the header's size check, then fails to decode: the rows are those of a 2 x 2 picture.
      {"8192 x 2025 in the header", {std::string(kMimePNG), WithHeight(WithWidth(good, 8192), 2025), std::nullopt},
       ErrClipInvalid},
      {"8192 x 2026 in the header", {std::string(kMimePNG), WithHeight(WithWidth(good, 8192), 2026), std::nullopt},
       ErrClipTooBig},
      {"8193 x 1 in the header", {std::string(kMimePNG), WithHeight(WithWidth(good, 8193), 1), std::nullopt},
       ErrClipTooBig},
      {"0 wide in the header", {std::string(kMimePNG), WithWidth(good, 0), std::nullopt}, ErrClipInvalid},
      {"9000 wide in the header", {std::string(kMimePNG), WithWidth(good, 9000), std::nullopt}, ErrClipTooBig},
      {"file over the limit", {std::string(kMimePNG), huge, std::nullopt}, ErrClipTooBig},
      {"not a PNG", {std::string(kMimePNG), Bytes("GIF89a"), std::nullopt}, ErrClipInvalid},
      {"cut short", {std::string(kMimePNG), broken, std::nullopt}, ErrClipInvalid},
      {"no bytes, no picture", {std::string(kMimePNG), {}, std::nullopt}, ErrClipInvalid},
      {"8193 x 1", {std::string(kMimePNG), {}, shape(8193, 1)}, ErrClipTooBig},
      {"8192 x 2026", {std::string(kMimePNG), {}, shape(8192, 2026)}, ErrClipTooBig},
      {"re-encoding over the limit", {std::string(kMimePNG), {}, noise}, ErrClipTooBig},
  };
  for (const auto& c : cases) {
    auto r = SanitizeClip(c.in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.err)) << c.name << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace agent
