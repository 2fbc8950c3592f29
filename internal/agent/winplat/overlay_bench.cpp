// The cost of the desktop's own windows: a 1080p capture (duplication, copy and conversion) of the bare
// desktop against one with the overlay holding 2000 strokes and a bar-sized window shown, one whole
// repaint of the overlay with 2000 strokes of 32 points, the repaint after one more stroke, and working
// out the pixels of one stroke (done once, when it is first drawn).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "internal/agent/vdesk/paint.h"
#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/vdesk/vdesk_window.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/native_posix.h"
#include "internal/agent/winplat/testing/layout.h"

namespace {

// A stroke of 32 points: a random walk over the screen.
void AddStroke(std::mt19937& rng, int colour) {
  std::uniform_int_distribution<int32_t> start(0, 65535), step(-1500, 1500);
  int32_t pts[64];
  int32_t x = start(rng), y = start(rng);
  for (int i = 0; i < 32; i++) {
    x = std::clamp(x + step(rng), 0, 65535);
    y = std::clamp(y + step(rng), 0, 65535);
    pts[2 * i] = x;
    pts[2 * i + 1] = y;
  }
  zv_ov_line(pts, 32, colour);
}

// 2000 strokes of 32 points.
void FillOverlay() {
  std::mt19937 rng(7);
  for (int s = 0; s < 2000; s++) AddStroke(rng, s);
  vdesk::WaitIdle(winplat::native::OverlayWindow(), 60000);
}

void BM_Capture1080p(benchmark::State& state) {
  winplat::testing::ScopedLayout layout("1920x1080@0,0:primary");
  vdesk::HoldTickCount(true);
  vdesk::Window bar = 0;
  if (state.range(0)) {
    FillOverlay();
    bar = vdesk::CreateWindow(vdesk::WindowSpec{"Bar", "bar", vdesk::Rect{730, 0, 1190, 44}, vdesk::kExTopmost, false});
    std::vector<uint8_t> px(460 * 44 * 4, 0xE0);
    vdesk::PresentSurface(bar, px.data(), 460, 44, 460 * 4);
    vdesk::ShowWindow(bar, true);
  }
  int code = 0;
  zv_capture* c = zv_capture_open(0, &code);
  zv_capture_next(c, 0);
  int i = 0;
  for (auto _ : state) {
    vdesk::LocalMouseMove(100 + (i++ & 1), 100);  // a new frame every time
    benchmark::DoNotOptimize(zv_capture_next(c, 1000));
  }
  zv_capture_close(c);
  if (bar) vdesk::DestroyWindow(bar);
  zv_ov_clear();
  vdesk::WaitIdle(winplat::native::OverlayWindow(), 60000);
  vdesk::HoldTickCount(false);
}
BENCHMARK(BM_Capture1080p)->ArgName("windows")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OverlayRepaint(benchmark::State& state) {
  winplat::testing::ScopedLayout layout("1920x1080@0,0:primary");
  vdesk::HoldTickCount(true);
  FillOverlay();
  for (auto _ : state) winplat::native::RepaintOverlay(true);
  zv_ov_clear();
  vdesk::WaitIdle(winplat::native::OverlayWindow(), 60000);
  vdesk::HoldTickCount(false);
}
BENCHMARK(BM_OverlayRepaint)->Unit(benchmark::kMillisecond);

// The usual repaint: one more stroke of 32 points (the oldest of 2000 dropped), drawn on top and
// the area of the dropped one painted again.
void BM_OverlayNewStroke(benchmark::State& state) {
  winplat::testing::ScopedLayout layout("1920x1080@0,0:primary");
  vdesk::HoldTickCount(true);
  FillOverlay();
  winplat::native::RepaintOverlay(false);
  std::mt19937 rng(11);
  int s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    AddStroke(rng, s++);
    state.ResumeTiming();
    winplat::native::RepaintOverlay(false);
  }
  zv_ov_clear();
  vdesk::WaitIdle(winplat::native::OverlayWindow(), 60000);
  vdesk::HoldTickCount(false);
}
BENCHMARK(BM_OverlayNewStroke)->Unit(benchmark::kMicrosecond);

// The pixels of one stroke of 32 points on a 1080p picture, as the overlay keeps them.
void BM_StrokeTrace(benchmark::State& state) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int32_t> start(0, 1919), step(-44, 44);
  std::vector<std::vector<vdesk::paint::Point>> strokes(64);
  for (auto& pts : strokes) {
    int32_t x = start(rng), y = start(rng) % 1080;
    for (int i = 0; i < 32; i++) {
      x = std::clamp(x + step(rng), 0, 1919);
      y = std::clamp(y + step(rng) * 25 / 44, 0, 1079);
      pts.push_back(vdesk::paint::Point{x, y});
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    vdesk::paint::Trace t(strokes[i++ % strokes.size()], 5, 1920, 1080);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_StrokeTrace)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
