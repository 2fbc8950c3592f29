/*
 * Shares video parameters between a command thread, which calls Apply, and a capture thread, which
 * calls Snapshot and WaitChange. One mutex guards every field, and a change counter lets a waiter
 * detect commands applied after its snapshot.
 */
#include "internal/host/hostcore/video_state.h"

namespace hostcore {

void VideoState::Apply(const ipc::Command& c) {
  {
    std::lock_guard lk(mu_);
    if (c.Op == "video_start" || c.Op == "video_set") {
      on_ = true;
      mon_ = static_cast<int>(c.Mon);
      fps_ = static_cast<int>(c.FPS);
      kbps_ = static_cast<int>(c.Kbps);
      key_ = true;
    } else if (c.Op == "video_key") {
      key_ = true;
    } else if (c.Op == "video_stop") {
      on_ = false;
    } else {
      // Unknown operations return before the counter moves and without notifying, so waiters keep
      // sleeping.
      return;
    }
    changes_++;
  }
  cv_.notify_all();
}

VideoState::Snap VideoState::Snapshot() {
  std::lock_guard lk(mu_);
  Snap s{on_, mon_, fps_, kbps_, key_, changes_};
  // Clearing the flag here makes one key request reach exactly one snapshot.
  key_ = false;
  return s;
}

bool VideoState::WaitChange(const Snap& since, base::Duration d, const base::Clock& clock, std::stop_token st) {
  std::unique_lock lk(mu_);
  // The counter is compared, not the flags, so a change made before the wait began ends it at
  // once.
  return clock.WaitFor(lk, cv_, st, d, [&] { return changes_ != since.changes; });
}

}  // namespace hostcore
