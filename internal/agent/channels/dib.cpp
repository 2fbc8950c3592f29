/*
 * Converts between clipboard device-independent bitmaps and top-row-first RGBA pictures. DecodeDIB
 * checks the header against fixed limits and picks channel masks, either the fixed blue-green-red
 * layout or masks read from the data. It then skips any colour table, makes sure every padded row
 * is present, decides whether a fourth byte is alpha, and copies each pixel out. EncodeDIB goes
 * the other way, writing a 40-byte header and 32-bit rows. Both use the little-endian helpers at
 * the top.
 */
#include "internal/agent/channels/dib.h"

#include <cstddef>
#include <cstdlib>

namespace agent {

const base::Error ErrBadDIB = base::Error::Sentinel("ongeldige of niet ondersteunde DIB");

namespace {

constexpr size_t kMinHeader = 40;
constexpr uint32_t kMaxHeader = 1024;
constexpr int64_t kMaxSide = 8192;
constexpr int64_t kMaxPixels = 16'588'800;
constexpr uint32_t kMaxColours = 256;
constexpr uint32_t kBIRGB = 0;
constexpr uint32_t kBIBitfields = 3;
// With a plain 40-byte header the three colour masks follow it; from 56 bytes on they are inside.
constexpr size_t kBitfieldsAfterHeader = 52;
// Headers of 56 bytes or more also carry an alpha mask at offset 52; bitfield headers of 41 to 55
// bytes are refused.
constexpr uint32_t kInHeaderMasks = 56;

// Has no bounds check of its own: the caller must know off+3 lies inside d.
uint32_t U32(std::span<const uint8_t> d, size_t off) {
  return uint32_t(d[off]) | uint32_t(d[off + 1]) << 8 | uint32_t(d[off + 2]) << 16 | uint32_t(d[off + 3]) << 24;
}
uint16_t U16(std::span<const uint8_t> d, size_t off) { return uint16_t(d[off] | d[off + 1] << 8); }
int32_t I32(std::span<const uint8_t> d, size_t off) { return static_cast<int32_t>(U32(d, off)); }

void PutU32(std::vector<uint8_t>& out, size_t off, uint32_t v) {
  out[off] = uint8_t(v);
  out[off + 1] = uint8_t(v >> 8);
  out[off + 2] = uint8_t(v >> 16);
  out[off + 3] = uint8_t(v >> 24);
}

// An 8-bit channel mask: 0xFF at bit 0, 8, 16 or 24. Gives the shift, or -1.
int MaskShift(uint32_t mask) {
  // For example 0xFF00 gives 8, while 0xFFF0, 0x00FF00FF or 0 give -1.
  for (int s = 0; s <= 24; s += 8) {
    if (mask == (0xFFu << s)) return s;
  }
  return -1;
}

struct Channel {
  uint32_t mask;
  int shift;
  uint8_t Of(uint32_t px) const { return uint8_t((px & mask) >> shift); }
};

}  // namespace

base::Result<Image> DecodeDIB(std::span<const uint8_t> d) {
  auto bad = [] { return base::Fail(ErrBadDIB); };
  if (d.size() < kMinHeader) return bad();
  const uint32_t headerSize = U32(d, 0);
  // Requiring the whole header inside d keeps every later header read in bounds.
  if (headerSize < kMinHeader || headerSize > kMaxHeader || headerSize > d.size()) return bad();
  const int64_t width = I32(d, 4);
  const int64_t height = I32(d, 8);
  // A negative height marks top-down rows; in 64 bits, negating the lowest int32 cannot overflow.
  const int64_t rows = std::llabs(height);
  if (width < 1 || width > kMaxSide || rows < 1 || rows > kMaxSide) return bad();
  if (U16(d, 12) != 1) return bad();
  const uint16_t bpp = U16(d, 14);
  if (bpp != 24 && bpp != 32) return bad();
  const uint32_t compression = U32(d, 16);
  if (compression != kBIRGB && !(compression == kBIBitfields && bpp == 32)) return bad();
  const uint32_t colours = U32(d, 32);
  if (colours > kMaxColours) return bad();
  if (width * rows > kMaxPixels) return bad();

  // These defaults read a little-endian 32-bit pixel as blue, green, red in its low three bytes; a
  // zero alpha mask means no alpha.
  Channel r{0x00FF0000, 16}, g{0x0000FF00, 8}, b{0x000000FF, 0}, a{0, 0};
  size_t start = headerSize;
  bool alpha = false;
  if (compression == kBIBitfields) {
    // A 40-byte header is followed by the three masks at 40..51, so pixels (and any colour table)
    // start at 52.
    if (headerSize == kMinHeader) {
      if (d.size() < kBitfieldsAfterHeader) return bad();
      start = kBitfieldsAfterHeader;
    } else if (headerSize < kInHeaderMasks) {
      return bad();
    } else {
      a.mask = U32(d, 52);
    }
    r.mask = U32(d, 40);
    g.mask = U32(d, 44);
    b.mask = U32(d, 48);
    for (Channel* c : {&r, &g, &b}) {
      c->shift = MaskShift(c->mask);
      if (c->shift < 0) return bad();
    }
    if (a.mask != 0) {
      a.shift = MaskShift(a.mask);
      if (a.shift < 0) return bad();
      alpha = true;
    }
  }
  start += size_t{4} * colours;

  // Rows pad to whole 32-bit words: 3 pixels at 24 bits is 9 bytes, and (72+31)/32*4 = 12.
  const size_t stride = ((size_t(bpp) * size_t(width) + 31) / 32) * 4;
  // Checking start first keeps the subtraction from wrapping, and dividing rather than multiplying
  // stride by rows avoids overflow; bytes after the last row are allowed.
  if (start > d.size() || (d.size() - start) / stride < size_t(rows)) return bad();
  const auto pixels = d.subspan(start, stride * size_t(rows));

  if (bpp == 32 && compression == kBIRGB) {
    // Plain 32-bit rows carry alpha only when some pixel uses the fourth byte; many programs leave
    // it zero for opaque pictures.
    for (int64_t y = 0; y < rows && !alpha; ++y) {
      const uint8_t* row = pixels.data() + size_t(y) * stride;
      for (int64_t x = 0; x < width; ++x) {
        if (row[4 * x + 3] != 0) {
          alpha = true;
          break;
        }
      }
    }
    // One non-zero fourth byte anywhere makes the whole picture use that byte as alpha, zeros
    // included.
    if (alpha) a = {0xFF000000, 24};
  }

  Image img(static_cast<int>(width), static_cast<int>(rows));
  for (int64_t y = 0; y < rows; ++y) {
    // A positive height stores the bottom row first, so output row 0 comes from stored row rows-1.
    const int64_t src = height > 0 ? rows - 1 - y : y;
    const uint8_t* row = pixels.data() + size_t(src) * stride;
    uint8_t* out = img.At(0, int(y));
    for (int64_t x = 0; x < width; ++x, out += 4) {
      if (bpp == 24) {
        const uint8_t* p = row + 3 * x;
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
        out[3] = 255;
      } else {
        const uint32_t px = U32(pixels, size_t(src) * stride + 4 * size_t(x));
        out[0] = r.Of(px);
        out[1] = g.Of(px);
        out[2] = b.Of(px);
        out[3] = alpha ? a.Of(px) : 255;
      }
    }
  }
  return img;
}

// At 32 bits every row is a multiple of 4 bytes, so rows need no padding.
std::vector<uint8_t> EncodeDIB(const Image& img) {
  const size_t w = size_t(img.W), h = size_t(img.H);
  std::vector<uint8_t> out(kMinHeader + 4 * w * h);
  PutU32(out, 0, kMinHeader);
  PutU32(out, 4, uint32_t(img.W));
  PutU32(out, 8, uint32_t(img.H));
  out[12] = 1;  // planes
  out[14] = 32;  // bits per pixel
  PutU32(out, 16, kBIRGB);
  PutU32(out, 20, uint32_t(4 * w * h));
  uint8_t* dst = out.data() + kMinHeader;
  // y-- > 0 counts from h-1 down to 0 without unsigned wraparound, writing the bottom row first to
  // match the positive height.
  for (size_t y = h; y-- > 0;) {
    const uint8_t* src = img.Pix.data() + y * w * 4;
    for (size_t x = 0; x < w; ++x, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      // Alpha goes out unchanged; a picture whose alpha bytes are all zero comes back opaque from
      // DecodeDIB.
      dst[3] = src[3];
    }
  }
  return out;
}

}  // namespace agent
