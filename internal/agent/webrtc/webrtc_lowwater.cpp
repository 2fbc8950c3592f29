/*
 * Keeps what was given to the channel, less what sent_ reports, under mu_. Once a threshold is
 * set, Give marks a rise when that amount goes above it. Return or Moved then report the single
 * fall back to it and clear above_.
 */
#include "internal/agent/webrtc/webrtc_lowwater.h"

namespace agent::gstrtc {

void LowWater::SetThreshold(uint64_t bytes) {
  std::lock_guard g(mu_);
  threshold_ = bytes;
  watch_ = true;
}

uint64_t LowWater::Buffered() const {
  std::lock_guard g(mu_);
  return BufferedLocked();
}

uint64_t LowWater::BufferedLocked() const {
  const uint64_t left = sent_();
  // Clamped at zero, so a sent_ count ahead of given_ reads as nothing buffered rather than
  // wrapping.
  return given_ > left ? given_ - left : 0;
}

void LowWater::Give(uint64_t n) {
  std::lock_guard g(mu_);
  given_ += n;
  if (watch_ && BufferedLocked() > threshold_) {
    if (pause_) pause_(Step::Rise);
    above_ = true;
  }
}

bool LowWater::Return(uint64_t n) {
  std::lock_guard g(mu_);
  given_ -= n;
  return CrossedLocked();
}

bool LowWater::Moved() {
  std::lock_guard g(mu_);
  return CrossedLocked();
}

bool LowWater::CrossedLocked() {
  if (!above_ || BufferedLocked() > threshold_) return false;
  if (pause_) pause_(Step::Fall);
  above_ = false;
  return true;
}

}  // namespace agent::gstrtc
