// BGRA to I420 in 2x2 blocks, BT.601 limited range, integer arithmetic only.
//
// Y  = ((66 R + 129 G + 25 B + 128) >> 8) + 16 for every pixel;
// U  = ((112 B' - 74 G' - 38 R' + 128) >> 8) + 128 and
// V  = ((112 R' - 94 G' - 18 B' + 128) >> 8) + 128 from the block averages (sum of four + 2) >> 2.
//
// The vector path gives exactly the same bytes as the scalar one: every intermediate fits 16 bits
// (Y sums at most 56228 taken as unsigned; U and V sums within +-28688 taken as signed).
#include "internal/agent/winplat/convert.h"

#include <cstddef>

#include "internal/agent/winplat/native/native.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace winplat::detail {
namespace {

// p[0] is blue, p[1] green and p[2] red. The result stays within 16..235: black sums to 128,
// giving 16, and white to 56228, giving 235. So the cast never wraps.
inline uint8_t LumaOf(const uint8_t* p) {
  return static_cast<uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
}

// One 2x2 block at column x of the row pair (r0, r1).
inline void Block(const uint8_t* r0, const uint8_t* r1, int x, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v) {
  // a and b are the top-row pixels at columns x and x+1, and c and d are the bottom-row ones. x
  // must be even, so the block's single chroma sample lands at x/2.
  const uint8_t* a = r0 + x * 4;
  const uint8_t* b = a + 4;
  const uint8_t* c = r1 + x * 4;
  const uint8_t* d = c + 4;
  y0[x] = LumaOf(a);
  y0[x + 1] = LumaOf(b);
  y1[x] = LumaOf(c);
  y1[x + 1] = LumaOf(d);
  int bb = (a[0] + b[0] + c[0] + d[0] + 2) >> 2;
  int gg = (a[1] + b[1] + c[1] + d[1] + 2) >> 2;
  int rr = (a[2] + b[2] + c[2] + d[2] + 2) >> 2;
  // Negative sums depend on >> rounding toward minus infinity. For pure red, -38*255+128 = -9562
  // gives -38 and U 90, while V is (28688 >> 8) + 128 = 240. U and V stay within 16..240.
  u[x / 2] = static_cast<uint8_t>(((112 * bb - 74 * gg - 38 * rr + 128) >> 8) + 128);
  v[x / 2] = static_cast<uint8_t>(((112 * rr - 94 * gg - 18 * bb + 128) >> 8) + 128);
}

#if defined(__SSE2__)
struct Channels {
  __m128i b, g, r;  // 8 pixels each, 16-bit lanes
};

// p0 and p1 each hold four BGRA pixels as 32-bit lanes. Masking keeps one byte per lane, and the
// signed 32-to-16 pack never saturates on 0..255. This leaves p0's pixels in lanes 0..3 and p1's
// in lanes 4..7.
inline Channels Split(__m128i p0, __m128i p1) {
  const __m128i mask = _mm_set1_epi32(0xFF);
  Channels c;
  c.b = _mm_packs_epi32(_mm_and_si128(p0, mask), _mm_and_si128(p1, mask));
  c.g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), mask), _mm_and_si128(_mm_srli_epi32(p1, 8), mask));
  c.r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), mask), _mm_and_si128(_mm_srli_epi32(p1, 16), mask));
  return c;
}

inline __m128i Luma(const Channels& c) {
  // The products wrap in signed 16-bit lanes, but the total never passes 56228. The logical shift
  // reads it as unsigned and so matches LumaOf.
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(66)), _mm_mullo_epi16(c.g, _mm_set1_epi16(129)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(c.b, _mm_set1_epi16(25)));
  s = _mm_add_epi16(s, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}

// Block averages of two 8-pixel halves of a row pair: 8 blocks in 16-bit lanes.
inline __m128i Average(__m128i top0, __m128i bot0, __m128i top1, __m128i bot1) {
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i two = _mm_set1_epi32(2);
  // Adding the two rows gives per-column sums up to 510. madd with ones then adds neighbouring
  // columns into 32-bit lanes, so each lane holds one block's four-pixel sum.
  __m128i s0 = _mm_madd_epi16(_mm_add_epi16(top0, bot0), ones);
  __m128i s1 = _mm_madd_epi16(_mm_add_epi16(top1, bot1), ones);
  s0 = _mm_srli_epi32(_mm_add_epi32(s0, two), 2);
  s1 = _mm_srli_epi32(_mm_add_epi32(s1, two), 2);
  // s0 holds the blocks of the first eight columns and s1 those of the next eight, so the pack
  // lists all eight blocks left to right.
  return _mm_packs_epi32(s0, s1);
}

inline __m128i Chroma(__m128i c1, int k1, __m128i c2, int k2, __m128i c3, int k3) {
  // Computes k1*c1 - k2*c2 - k3*c3 + 128 in signed 16-bit lanes. The arithmetic shift matches the
  // scalar >> on negative sums.
  __m128i s = _mm_mullo_epi16(c1, _mm_set1_epi16(static_cast<int16_t>(k1)));
  s = _mm_sub_epi16(s, _mm_mullo_epi16(c2, _mm_set1_epi16(static_cast<int16_t>(k2))));
  s = _mm_sub_epi16(s, _mm_mullo_epi16(c3, _mm_set1_epi16(static_cast<int16_t>(k3))));
  s = _mm_add_epi16(s, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srai_epi16(s, 8), _mm_set1_epi16(128));
}

// 16 columns of a row pair.
inline void Vector16(const uint8_t* r0, const uint8_t* r1, int x, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v) {
  // Reads 64 bytes from each row starting at column x, so the caller must keep x + 16 <= w. t0 and
  // b0 cover columns x..x+7, and t1 and b1 cover x+8..x+15.
  const __m128i* a = reinterpret_cast<const __m128i*>(r0 + x * 4);
  const __m128i* b = reinterpret_cast<const __m128i*>(r1 + x * 4);
  Channels t0 = Split(_mm_loadu_si128(a), _mm_loadu_si128(a + 1));
  Channels t1 = Split(_mm_loadu_si128(a + 2), _mm_loadu_si128(a + 3));
  Channels b0 = Split(_mm_loadu_si128(b), _mm_loadu_si128(b + 1));
  Channels b1 = Split(_mm_loadu_si128(b + 2), _mm_loadu_si128(b + 3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(Luma(t0), Luma(t1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(Luma(b0), Luma(b1)));
  __m128i bb = Average(t0.b, b0.b, t1.b, b1.b);
  __m128i gg = Average(t0.g, b0.g, t1.g, b1.g);
  __m128i rr = Average(t0.r, b0.r, t1.r, b1.r);
  // Packing U's eight results with V's puts U in the low 8 bytes and V in the high 8. Each half is
  // written as one 8-byte store at column x/2 of its plane.
  __m128i uv = _mm_packus_epi16(Chroma(bb, 112, gg, 74, rr, 38), Chroma(rr, 112, gg, 94, bb, 18));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(uv, 8));
}


#if defined(__x86_64__) || defined(__i386__)
// Defined only for x86 builds with SSE2. Avx2Available and BgraToI420 test it to decide whether
// the AVX2 path exists at all.
#define BM_HAVE_AVX2_PATH 1
// The same arithmetic on 256-bit vectors, 32 columns of a row pair at a time. Packing works within
// 128-bit lanes, so the results come out with 4-pixel groups interleaved and are put back in order
// before storing.
struct Channels8 {
  __m256i b, g, r;  // 16 pixels each, 16-bit lanes, in lane-interleaved order
};

// Each input holds 8 pixels, 4 per 128-bit lane. The shuffles zero-extend bytes to words, and the
// 64-bit unpacks join the groups. Lane 0 of each result then holds pixels 0..3 of p0 followed by
// pixels 0..3 of p1; lane 1 holds pixels 4..7 of each.
__attribute__((target("avx2"))) inline Channels8 Split8(__m256i p0, __m256i p1) {
  // Per 128-bit lane of 4 pixels: blue and green bytes into the low and high 4 words, red into
  // the low 4 words.
  const __m256i bg = _mm256_setr_epi8(0, -1, 4, -1, 8, -1, 12, -1, 1, -1, 5, -1, 9, -1, 13, -1,  //
                                      0, -1, 4, -1, 8, -1, 12, -1, 1, -1, 5, -1, 9, -1, 13, -1);
  const __m256i rr = _mm256_setr_epi8(2, -1, 6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                      2, -1, 6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  __m256i bg0 = _mm256_shuffle_epi8(p0, bg), bg1 = _mm256_shuffle_epi8(p1, bg);
  Channels8 c;
  c.b = _mm256_unpacklo_epi64(bg0, bg1);
  c.g = _mm256_unpackhi_epi64(bg0, bg1);
  c.r = _mm256_unpacklo_epi64(_mm256_shuffle_epi8(p0, rr), _mm256_shuffle_epi8(p1, rr));
  return c;
}

__attribute__((target("avx2"))) inline __m256i Luma8(const Channels8& c) {
  __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(c.r, _mm256_set1_epi16(66)),
                               _mm256_mullo_epi16(c.g, _mm256_set1_epi16(129)));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(c.b, _mm256_set1_epi16(25)));
  s = _mm256_add_epi16(s, _mm256_set1_epi16(128));
  return _mm256_add_epi16(_mm256_srli_epi16(s, 8), _mm256_set1_epi16(16));
}

__attribute__((target("avx2"))) inline __m256i Average8(__m256i top0, __m256i bot0, __m256i top1, __m256i bot1) {
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i two = _mm256_set1_epi32(2);
  __m256i s0 = _mm256_madd_epi16(_mm256_add_epi16(top0, bot0), ones);
  __m256i s1 = _mm256_madd_epi16(_mm256_add_epi16(top1, bot1), ones);
  s0 = _mm256_srli_epi32(_mm256_add_epi32(s0, two), 2);
  s1 = _mm256_srli_epi32(_mm256_add_epi32(s1, two), 2);
  return _mm256_packs_epi32(s0, s1);
}

__attribute__((target("avx2"))) inline __m256i Chroma8(__m256i c1, int k1, __m256i c2, int k2, __m256i c3, int k3) {
  __m256i s = _mm256_mullo_epi16(c1, _mm256_set1_epi16(static_cast<int16_t>(k1)));
  s = _mm256_sub_epi16(s, _mm256_mullo_epi16(c2, _mm256_set1_epi16(static_cast<int16_t>(k2))));
  s = _mm256_sub_epi16(s, _mm256_mullo_epi16(c3, _mm256_set1_epi16(static_cast<int16_t>(k3))));
  s = _mm256_add_epi16(s, _mm256_set1_epi16(128));
  return _mm256_add_epi16(_mm256_srai_epi16(s, 8), _mm256_set1_epi16(128));
}

__attribute__((target("avx2"))) inline void Vector32(const uint8_t* r0, const uint8_t* r1, int x, uint8_t* y0,
                                                     uint8_t* y1, uint8_t* u, uint8_t* v) {
  const __m256i* a = reinterpret_cast<const __m256i*>(r0 + x * 4);
  const __m256i* b = reinterpret_cast<const __m256i*>(r1 + x * 4);
  Channels8 t0 = Split8(_mm256_loadu_si256(a), _mm256_loadu_si256(a + 1));
  Channels8 t1 = Split8(_mm256_loadu_si256(a + 2), _mm256_loadu_si256(a + 3));
  Channels8 b0 = Split8(_mm256_loadu_si256(b), _mm256_loadu_si256(b + 1));
  Channels8 b1 = Split8(_mm256_loadu_si256(b + 2), _mm256_loadu_si256(b + 3));
  // Packing t0's and t1's luma per lane leaves 4-pixel groups starting at columns 0, 8, 16, 24, 4,
  // 12, 20, 28 from x. Taking dwords 0,4,1,5,2,6,3,7 restores the order 0, 4, 8, ... 28.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x),
                      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(Luma8(t0), Luma8(t1)), order));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x),
                      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(Luma8(b0), Luma8(b1)), order));
  // The pair sums fall within each 4-pixel group. After packing, lane 0 holds blocks
  // 0,1,4,5,8,9,12,13 and lane 1 holds blocks 2,3,6,7,10,11,14,15.
  __m256i bb = Average8(t0.b, b0.b, t1.b, b1.b);
  __m256i gg = Average8(t0.g, b0.g, t1.g, b1.g);
  __m256i rr = Average8(t0.r, b0.r, t1.r, b1.r);
  __m256i uv = _mm256_packus_epi16(Chroma8(bb, 112, gg, 74, rr, 38), Chroma8(rr, 112, gg, 94, bb, 18));
  __m128i lo = _mm256_castsi256_si128(uv), hi = _mm256_extracti128_si256(uv, 1);
  // Each lane holds eight U bytes, then eight V bytes. Interleaving the two lanes in 16-bit
  // (two-block) units restores blocks 0..15 in order: the low halves give 16 U bytes and the high
  // halves give 16 V bytes.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm_unpacklo_epi16(lo, hi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi16(lo, hi));
}

// The Y plane starts at dst, U follows after W*H bytes and V after a further W*H/4, with chroma
// rows W/2 bytes wide. pitch is the source row stride in bytes and may exceed w*4.
__attribute__((target("avx2"))) void ConvertAvx2(const uint8_t* src, int pitch, int w, int h, uint8_t* dst) {
  size_t W = static_cast<size_t>(w), H = static_cast<size_t>(h);
  uint8_t* yp = dst;
  uint8_t* up = dst + W * H;
  uint8_t* vp = up + W * H / 4;
  // Only whole row pairs and column pairs are converted. With an odd h, the last row is not
  // written; with an odd w, the last column is not written.
  for (int row = 0; row + 1 < h; row += 2) {
    const uint8_t* r0 = src + static_cast<ptrdiff_t>(row) * pitch;
    const uint8_t* r1 = r0 + pitch;
    uint8_t* y0 = yp + static_cast<size_t>(row) * W;
    uint8_t* u = up + static_cast<size_t>(row / 2) * (W / 2);
    uint8_t* v = vp + static_cast<size_t>(row / 2) * (W / 2);
    int x = 0;
    // The widest steps run first. For example, w = 1366 takes 42 steps of 32 to reach 1344, one
    // step of 16 to 1360, then three pixel pairs.
    for (; x + 32 <= w; x += 32) Vector32(r0, r1, x, y0, y0 + W, u, v);
    for (; x + 16 <= w; x += 16) Vector16(r0, r1, x, y0, y0 + W, u, v);
    for (; x + 1 < w; x += 2) Block(r0, r1, x, y0, y0 + W, u, v);
  }
}
#endif
#endif

}  // namespace

// Walks the same plane layout and row pairs as the vector paths but uses only the scalar 2x2
// block. The test compares the vector paths against this byte for byte.
void BgraToI420Scalar(const uint8_t* src, int pitch, int w, int h, uint8_t* dst) {
  size_t W = static_cast<size_t>(w), H = static_cast<size_t>(h);
  uint8_t* yp = dst;
  uint8_t* up = dst + W * H;
  uint8_t* vp = up + W * H / 4;
  for (int row = 0; row + 1 < h; row += 2) {
    const uint8_t* r0 = src + static_cast<ptrdiff_t>(row) * pitch;
    const uint8_t* r1 = r0 + pitch;
    uint8_t* y0 = yp + static_cast<size_t>(row) * W;
    uint8_t* u = up + static_cast<size_t>(row / 2) * (W / 2);
    uint8_t* v = vp + static_cast<size_t>(row / 2) * (W / 2);
    for (int x = 0; x + 1 < w; x += 2) Block(r0, r1, x, y0, y0 + W, u, v);
  }
}

// The CPU check runs once, on the first call, and its result is kept in a function-local static.
bool Avx2Available() {
#if defined(BM_HAVE_AVX2_PATH)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

// Uses AVX2 when it is built in and the CPU supports it. Otherwise it uses the SSE2 16-column loop
// with a scalar tail, and without SSE2 the scalar converter.
void BgraToI420(const uint8_t* src, int pitch, int w, int h, uint8_t* dst) {
#if defined(BM_HAVE_AVX2_PATH)
  if (Avx2Available()) {
    ConvertAvx2(src, pitch, w, h, dst);
    return;
  }
#endif
#if defined(__SSE2__)
  size_t W = static_cast<size_t>(w), H = static_cast<size_t>(h);
  uint8_t* yp = dst;
  uint8_t* up = dst + W * H;
  uint8_t* vp = up + W * H / 4;
  for (int row = 0; row + 1 < h; row += 2) {
    const uint8_t* r0 = src + static_cast<ptrdiff_t>(row) * pitch;
    const uint8_t* r1 = r0 + pitch;
    uint8_t* y0 = yp + static_cast<size_t>(row) * W;
    uint8_t* u = up + static_cast<size_t>(row / 2) * (W / 2);
    uint8_t* v = vp + static_cast<size_t>(row / 2) * (W / 2);
    int x = 0;
    for (; x + 16 <= w; x += 16) Vector16(r0, r1, x, y0, y0 + W, u, v);
    for (; x + 1 < w; x += 2) Block(r0, r1, x, y0, y0 + W, u, v);
  }
#else
  BgraToI420Scalar(src, pitch, w, h, dst);
#endif
}

}  // namespace winplat::detail

// C-linkage entry point that passes its arguments straight to the dispatcher.
extern "C" void bgra_to_i420(const uint8_t* src, int pitch, int w, int h, uint8_t* dst) {
  winplat::detail::BgraToI420(src, pitch, w, h, dst);
}
