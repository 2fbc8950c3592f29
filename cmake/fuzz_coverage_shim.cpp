// Lets libFuzzer's engine steer a GCC build. GCC instruments edges with -fsanitize-coverage=trace-pc,
// which calls __sanitizer_cov_trace_pc() on every edge; this maps each caller address to one of 64Ki
// 8-bit counters that libFuzzer reads as its coverage map. Linked ahead of libFuzzer's runtime.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);

namespace {
constexpr size_t kCounters = size_t{1} << 16;
uint8_t counters[kCounters];
uintptr_t pcs[2 * kCounters];

__attribute__((constructor)) void RegisterCounters() {
  for (size_t i = 0; i < kCounters; ++i) {
    pcs[2 * i] = i + 1;
    pcs[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pcs, pcs + 2 * kCounters);
}
}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 15)) & (kCounters - 1)]++;
}

// GCC's trace-cmp also instruments floating-point comparisons, which libFuzzer's engine has no hook for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
