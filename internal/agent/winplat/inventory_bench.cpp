// One whole inventory of this machine, as the service collects it for a session (collect_sec is the
// record's own figure, in whole seconds; the benchmark's time is the precise one).
#include <benchmark/benchmark.h>

#include "internal/agent/winplat/inventory.h"

namespace winplat {
namespace {

void BM_CollectThisMachine(benchmark::State& state) {
  std::stop_source never;
  int64_t collectSec = 0;
  size_t programs = 0;
  for (auto _ : state) {
    auto inv = Inventory(never.get_token(), SystemInventory());
    if (!inv) {
      state.SkipWithError(inv.error().Text().c_str());
      return;
    }
    collectSec = inv->Health.CollectSec;
    programs = inv->Software ? inv->Software->size() : 0;
  }
  state.counters["collect_sec"] = static_cast<double>(collectSec);
  state.counters["programs"] = static_cast<double>(programs);
}
BENCHMARK(BM_CollectThisMachine)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace winplat

BENCHMARK_MAIN();
