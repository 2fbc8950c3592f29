// Keeps a flood of refused offers from flooding the event log.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"

namespace hostcore {

// Refusals reported one by one per window; the window's length.
inline constexpr int kRejectsPerWindow = 20;
inline constexpr base::Duration kRejectWindow = std::chrono::hours(1);

// At most 20 refusals per window become events one by one; the others are counted and reported in
// one summary when the first entry after the window's end arrives. A window starts at the first
// entry after the previous one ended. Not locked: its owner serialises the calls.
class RejectLimiter {
 public:
  struct Verdict {
    int64_t suppressed = 0;  // refusals not reported in the window that just closed
    bool admitted = false;   // whether this entry is to be reported on its own
  };
  // now is a monotonic reading (base::Clock::Mono), so a step of the wall clock neither closes nor
  // stretches a window.
  Verdict Admit(base::Duration now, std::string_view outcome);

 private:
  std::optional<base::Duration> window_;  // start of the current window; none before the first entry
  int64_t count_ = 0;                     // refusals in the window
  int64_t suppressed_ = 0;                // refusals in the window not reported one by one
};

}  // namespace hostcore
