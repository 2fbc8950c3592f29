// The clipboard check of a picture: the PNG decoded and written anew, for a full-HD screenshot and for
// the largest picture allowed (8192 x 2025).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "internal/agent/channels/clip_sanitize.h"

namespace agent {
namespace {

// Something like a screenshot: a desktop colour, windows with gradient title bars, lines of small
// glyph-like marks on white, and a photo-like noisy area.
Image Screenshot(int w, int h) {
  Image img(w, h);
  std::mt19937 rng(3);
  auto fill = [&](int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = std::max(0, y0); y < std::min(h, y1); y++) {
      for (int x = std::max(0, x0); x < std::min(w, x1); x++) {
        uint8_t* p = img.At(x, y);
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
      }
    }
  };
  fill(0, 0, w, h, 30, 90, 140);
  for (int wx = 0; wx + 700 <= w; wx += 760) {
    for (int wy = 0; wy + 500 <= h; wy += 560) {
      fill(wx + 40, wy + 40, wx + 700, wy + 500, 250, 250, 250);
      for (int x = wx + 40; x < wx + 700; x++) fill(x, wy + 40, x + 1, wy + 70, 20, static_cast<uint8_t>(x % 256), 200);
      for (int line = 0; line < 20; line++) {
        for (int gx = wx + 60; gx < wx + 660; gx += 7) {
          if (rng() % 5 == 0) continue;  // a blank between words
          for (int k = 0; k < 12; k++) {
            if (rng() % 3 == 0) fill(gx + static_cast<int>(rng() % 6), wy + 90 + line * 20 + static_cast<int>(rng() % 12),
                                     gx + 7, wy + 91 + line * 20 + static_cast<int>(rng() % 12), 20, 20, 20);
          }
        }
      }
      for (int y = wy + 510; y < std::min(h, wy + 550); y++) {
        for (int x = wx + 40; x < wx + 300 && x < w; x++) {
          uint8_t* p = img.At(x, y);
          p[0] = static_cast<uint8_t>(x + rng() % 16), p[1] = static_cast<uint8_t>(y + rng() % 16), p[2] = 90, p[3] = 255;
        }
      }
    }
  }
  return img;
}

void BM_SanitizePNG(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto file = SanitizeClip({std::string(kMimePNG), {}, Screenshot(w, h)});
  if (!file) {
    state.SkipWithError(file.error().Text().c_str());
    return;
  }
  const ClipData in{std::string(kMimePNG), file->Data, std::nullopt};
  for (auto _ : state) {
    auto r = SanitizeClip(in);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["file_bytes"] = static_cast<double>(file->Data.size());
  state.counters["pixels"] = static_cast<double>(w) * h;
}
BENCHMARK(BM_SanitizePNG)->Args({1920, 1080})->Args({8192, 2025})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace agent
BENCHMARK_MAIN();
