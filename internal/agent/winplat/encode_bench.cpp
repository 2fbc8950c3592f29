// Encoding time per 1920x1080 picture with the helper's settings (30 fps, 2500 kbit/s, the
// platform's speed and static threshold): a mostly still screen (only the ticker moves) and a
// screen that scrolls by one wheel notch per picture.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "internal/agent/winplat/platform.h"
#include "internal/agent/winplat/vdesk.h"

namespace {

using namespace std::chrono_literals;

void Run(benchmark::State& state, bool scroll) {
  vdesk::SetTicker(true);
  auto p = winplat::New();
  auto cap = p->NewCapturer(0);
  auto enc = p->NewEncoder(1920, 1080, 30, 2500);
  if (!cap || !enc) {
    state.SkipWithError("no capture or encoder");
    return;
  }
  auto inj = p->Injector();
  inj->SetMonitor(0);
  inj->MouseMove(32768, 32768);
  size_t bytes = 0;
  int64_t n = 0;
  int dir = 1;
  for (auto _ : state) {
    state.PauseTiming();
    if (scroll) {
      if (n % 200 == 0) dir = -dir;
      inj->Wheel(0, 120 * dir);
    } else {
      // Let the ticker move on, as it does between pictures on a still screen.
      std::this_thread::sleep_for(1ms);
    }
    auto next = (*cap)->Next(0ms);
    state.ResumeTiming();
    auto out = (*enc)->Encode(*next->frame, n == 0);
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    bytes += out->data.size();
    n++;
  }
  state.counters["bytes_per_frame"] = n ? static_cast<double>(bytes) / static_cast<double>(n) : 0;
}

void BM_Encode1080pStill(benchmark::State& state) { Run(state, false); }
void BM_Encode1080pScrolling(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_Encode1080pStill)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_Encode1080pScrolling)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
