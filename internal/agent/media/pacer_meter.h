// Per-second samples of a session (CPU load, frame rate) and the line that sums them up at its end.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace agent {

class meter {
 public:
  // Nine hours at one sample a second; later samples are dropped.
  static constexpr size_t kMaxSamples = 32400;

  struct Summary {
    size_t count = 0;
    double mean = 0, p95 = 0, max = 0;
  };

  // Ignores NaN and infinite values.
  void add(double v);
  Summary summary() const;

 private:
  mutable std::mutex mu_;
  std::vector<double> samples_;
};

// "[meting] sessie: ..." from the CPU meter's and the frame-rate meter's summaries.
std::string sessionSummary(const meter::Summary& cpu, const meter::Summary& fps);

}  // namespace agent
