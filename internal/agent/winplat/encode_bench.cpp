// Encoding time per 1920x1080 picture with the helper's settings (30 fps, 2500 kbit/s, the
// platform's speed and static threshold): a mostly still screen (only the ticker moves) and a
// screen that scrolls by one wheel notch per picture.
//
// The pictures carry the time stamps of a session's 30 per second, whatever speed the loop runs
// at, so that rate control works as it does in a session. Time is wall time per picture; CPU is the
// whole process's CPU time per picture, the encoder's threads included.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/winplat/encoder.h"
#include "internal/agent/winplat/native/encoder.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/sysinfo.h"
#include "internal/agent/winplat/platform.h"

namespace {

using namespace std::chrono_literals;

constexpr int kFps = 30;

// threads 0: as many as the platform chooses for this machine.
void Run(benchmark::State& state, bool scroll, int threads) {
  vdesk::SetTicker(true);
  auto p = winplat::New();
  auto cap = p->NewCapturer(0);
  if (threads == 0) threads = winplat::EncoderThreads(sysinfo::ActiveProcessorCount());
  int code = 0;
  zv_enc* e = zv_enc_open(1920, 1080, kFps, 2500, threads, p->CpuUsed(), p->StaticThreshold(), &code);
  if (!cap || e == nullptr) {
    if (e != nullptr) zv_enc_close(e);
    state.SkipWithError("no capture or encoder");
    return;
  }
  winplat::encoder enc(e);  // owns e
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
    // Picture n is stamped n/30 s after the first: the encoder reads its clock against its start.
    e->start = sysinfo::QueryPerformanceCounter() - n * e->frequency / kFps;
    state.ResumeTiming();
    auto out = enc.Encode(*next->frame, n == 0);
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    bytes += out->data.size();
    n++;
  }
  state.counters["bytes_per_frame"] = n ? static_cast<double>(bytes) / static_cast<double>(n) : 0;
}

void BM_Encode1080pStill(benchmark::State& state) { Run(state, false, static_cast<int>(state.range(0))); }
void BM_Encode1080pScrolling(benchmark::State& state) { Run(state, true, static_cast<int>(state.range(0))); }
// Argument: encoder threads (0: the platform's choice).
BENCHMARK(BM_Encode1080pStill)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_Encode1080pScrolling)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
