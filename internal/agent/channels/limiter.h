// The rate limit of every data-channel service: a fixed one-second window and a counter.
#pragma once

#include <cstdint>

#include "internal/base/clock.h"

namespace agent {

// Not locked: each owner guards it with its own lock. Windows are fixed, not sliding, so up to twice
// the limit can pass within one second across a window boundary.
class bucketLimiter {
 public:
  // Takes n units at monotonic time now. When at least a second has passed since the window began, a
  // new window begins at now. A negative n, or one that would take the count past limit, is refused
  // and changes nothing.
  bool allowN(base::Duration now, int64_t limit, int64_t n);

 private:
  base::Duration window_{};
  bool started_ = false;
  int64_t count_ = 0;
};

}  // namespace agent
