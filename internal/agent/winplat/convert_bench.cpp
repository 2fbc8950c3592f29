// BGRA to I420 at 1920x1080: ours against libyuv's ARGBToI420 (whose rounding differs, so it serves
// only as a yardstick).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <vector>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/winplat/native/native.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// A real screen picture of the virtual desktop.
std::vector<uint8_t> Screen() {
  std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4);
  vdesk::ScreenCopy(0, 0, kW, kH, px.data(), kW * 4);
  return px;
}

void BM_BgraToI420(benchmark::State& state) {
  auto src = Screen();
  std::vector<uint8_t> dst(static_cast<size_t>(kW) * kH * 3 / 2);
  for (auto _ : state) {
    bgra_to_i420(src.data(), kW * 4, kW, kH, dst.data());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_BgraToI420)->Unit(benchmark::kMicrosecond);

void BM_LibyuvARGBToI420(benchmark::State& state) {
  auto src = Screen();
  std::vector<uint8_t> dst(static_cast<size_t>(kW) * kH * 3 / 2);
  uint8_t* y = dst.data();
  uint8_t* u = y + kW * kH;
  uint8_t* v = u + kW * kH / 4;
  for (auto _ : state) {
    libyuv::ARGBToI420(src.data(), kW * 4, y, kW, u, kW / 2, v, kW / 2, kW, kH);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_LibyuvARGBToI420)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
