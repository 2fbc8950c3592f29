#include "internal/agent/channels/limiter.h"

namespace agent {

bool bucketLimiter::allowN(base::Duration now, int64_t limit, int64_t n) {
  if (!started_ || now - window_ >= std::chrono::seconds(1)) {
    started_ = true;
    window_ = now;
    count_ = 0;
  }
  if (n < 0 || count_ + n > limit) return false;
  count_ += n;
  return true;
}

}  // namespace agent
