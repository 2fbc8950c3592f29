/*
 * Gives the Windows-style system queries a POSIX base. The version is parsed from the environment
 * variable, with a fixed fallback. The performance counter is CLOCK_MONOTONIC scaled to a fixed 10
 * MHz unless a test has frozen it. The processor count comes from the affinity mask, then from
 * hardware_concurrency, and finally 1.
 */
#include <sched.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <thread>

#include "internal/agent/winplat/native/sysinfo.h"

namespace sysinfo {
namespace {

// 10 MHz, as is usual for the counter; keeps (counter * 1000) far from overflow for decades.
constexpr int64_t kFrequency = 10'000'000;

std::atomic<bool> held{false};
std::atomic<int64_t> heldValue{0};

}  // namespace

bool RtlGetVersion(OsVersion* v) {
  const char* env = std::getenv(kEnvWindowsVersion);
  std::string_view s = env && *env ? env : "10.0.19045";
  uint32_t parts[3] = {};
  for (int i = 0; i < 3; i++) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), parts[i]);
    if (ec != std::errc() || p == s.data()) return false;
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    if (i < 2) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
  }
  // Trailing text after the build, as in "10.0.19045x", makes the whole version fail rather than
  // being ignored.
  if (!s.empty()) return false;
  *v = OsVersion{parts[0], parts[1], parts[2]};
  return true;
}

int64_t QueryPerformanceFrequency() { return kFrequency; }

int64_t QueryPerformanceCounter() {
  if (held.load()) return heldValue.load();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // One tick is 100 ns, so tv_nsec is divided by 100: 1 s and 500,000,000 ns read 15,000,000.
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
  return n > 0 ? static_cast<int>(n) : 1;
}

void HoldPerformanceCounter(std::optional<int64_t> value) {
  if (value) heldValue.store(*value);
  // The value is stored before the flag, so a reader that sees held set reads the new value.
  held.store(value.has_value());
}

}  // namespace sysinfo
