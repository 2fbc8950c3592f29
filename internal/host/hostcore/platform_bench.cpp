// One encoded frame through the relay: the helper's frame offered to the platform and taken by the
// agent. The frame's buffer goes round without being copied; "copies" counts any frame whose bytes
// arrived in another buffer than they were offered in.
#include <benchmark/benchmark.h>

#include "internal/host/hostcore/platform.h"

namespace hostcore {
namespace {

void BM_HelperVideoNextSample(benchmark::State& state) {
  Platform p(PlatformConfig{});
  p.StartVideo(0, 30, 2500);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0xA5);
  int64_t copies = 0;
  for (auto _ : state) {
    const uint8_t* before = buf.data();
    p.HelperVideo(ipc::Video{33'333'333, false, std::move(buf)});
    auto s = p.NextSample(std::chrono::nanoseconds(0));
    if (!s) {
      state.SkipWithError("no sample");
      break;
    }
    copies += s->data.data() != before;
    buf = std::move(s->data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["copies"] = static_cast<double>(copies);
}
BENCHMARK(BM_HelperVideoNextSample)->Arg(2'000)->Arg(60'000)->Arg(400'000);

}  // namespace
}  // namespace hostcore

BENCHMARK_MAIN();
