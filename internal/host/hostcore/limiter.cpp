/*
 * Closes the window on the first entry or once kRejectWindow has passed, handing on its suppressed
 * count; refusals past the twentieth are withheld.
 */
#include "internal/host/hostcore/limiter.h"

namespace hostcore {

RejectLimiter::Verdict RejectLimiter::Admit(base::Duration now, std::string_view outcome) {
  Verdict v;
  if (!window_ || now - *window_ >= kRejectWindow) {
    v.suppressed = suppressed_;
    window_ = now;
    count_ = 0;
    suppressed_ = 0;
  }
  if (outcome == "geweigerd") {
    if (++count_ > kRejectsPerWindow) {
      ++suppressed_;
      return v;
    }
  }
  v.admitted = true;
  return v;
}

}  // namespace hostcore
