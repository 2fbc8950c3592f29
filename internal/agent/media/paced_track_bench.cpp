// Packetizing and pacing one encoded frame at 1080p sizes: a delta frame of a calm screen, a busy one,
// and a key frame. The pacer's waits advance a fake clock, so only the work is measured.
#include <benchmark/benchmark.h>

#include "internal/agent/media/paced_track.h"

namespace agent {
namespace {

struct NullTrack : VideoTrack {
  size_t bytes = 0;
  base::Status WriteRTP(std::span<const uint8_t> p) override {
    bytes += p.size();
    return {};
  }
};

void BM_PacketizeAndPace(benchmark::State& state) {
  base::FakeClock clock;
  auto sink = std::make_shared<NullTrack>();
  pacedTrack track(sink, clock, [&](base::Duration d) { clock.Advance(d); });
  track.SetRate(2500);
  std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0xA5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(track.WriteSample(frame, std::chrono::nanoseconds(33333333)));
    clock.Advance(std::chrono::milliseconds(33));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["packets"] = static_cast<double>((frame.size() + 1183) / 1184);
}
BENCHMARK(BM_PacketizeAndPace)->Arg(8 * 1024)->Arg(40 * 1024)->Arg(200 * 1000);

}  // namespace
}  // namespace agent

BENCHMARK_MAIN();
