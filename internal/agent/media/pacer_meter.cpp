/*
 * Keeps finite samples under a mutex up to a fixed cap and reduces a copy of them, sorted outside
 * the lock, to count, mean, nearest-rank 95th percentile and maximum; sessionSummary formats a CPU
 * and a frame-rate summary as one line.
 */
#include "internal/agent/media/pacer_meter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace agent {

void meter::add(double v) {
  if (!std::isfinite(v)) return;
  std::lock_guard g(mu_);
  if (samples_.size() < kMaxSamples) samples_.push_back(v);
}

meter::Summary meter::summary() const {
  std::vector<double> s;
  {
    std::lock_guard g(mu_);
    s = samples_;
  }
  Summary out;
  if (s.empty()) return out;
  std::sort(s.begin(), s.end());
  out.count = s.size();
  double sum = 0;
  for (double v : s) sum += v;
  out.mean = sum / static_cast<double>(s.size());
  // With 20 samples, ceil(0.95 * 20) = 19 gives index 18; with one sample, ceil(0.95) = 1 gives
  // index 0.
  auto pos = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(s.size())));
  out.p95 = s[pos == 0 ? 0 : pos - 1];
  out.max = s.back();
  return out;
}

std::string sessionSummary(const meter::Summary& cpu, const meter::Summary& fps) {
  if (cpu.count == 0) return "[meting] sessie: geen metingen (er is geen beeld verstuurd)";
  return fmt::format(
      "[meting] sessie: CPU gemiddeld {:.1f}%, p95 {:.1f}%, max {:.1f}%; agent-fps gemiddeld {:.1f}, max {:.1f} "
      "({} metingen van 1 s)",
      cpu.mean, cpu.p95, cpu.max, fps.mean, fps.max, cpu.count);
}

}  // namespace agent
