/*
 * POSIX forms of the counter and processor queries: the monotonic clock read as 10 MHz ticks, a
 * test hold that freezes the counter, and the processor count from the affinity mask with
 * fallbacks.
 */
#include <sched.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "internal/agent/winplat/sysinfo.h"

namespace sysinfo {
namespace {

// 10 MHz, as is usual for the counter; keeps (counter * 1000) far from overflow for decades.
constexpr int64_t kFrequency = 10'000'000;

// Set only through HoldPerformanceCounter, which stores the value before raising the flag.
std::atomic<bool> held{false};
std::atomic<int64_t> heldValue{0};

}  // namespace

int64_t QueryPerformanceFrequency() { return kFrequency; }

int64_t QueryPerformanceCounter() {
  if (held.load()) return heldValue.load();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds over 100 give ticks: 2 s and 350 ns read 20000003.
  return static_cast<int64_t>(ts.tv_sec) * kFrequency + ts.tv_nsec / (1'000'000'000 / kFrequency);
}

int ActiveProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  // Falls back to the hardware count, and to 1 when even that is unknown.
  return n > 0 ? static_cast<int>(n) : 1;
}

void HoldPerformanceCounter(std::optional<int64_t> value) {
  if (value) heldValue.store(*value);
  held.store(value.has_value());
}

}  // namespace sysinfo
