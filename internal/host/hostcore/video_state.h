// The video parameters that the helper's command reader sets and its capture loop reads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "internal/base/clock.h"
#include "internal/host/ipc/records.h"

namespace hostcore {

class VideoState {
 public:
  // "video_start" and "video_set" switch video on with their screen, rate and bit rate and ask for a
  // key frame; "video_key" asks for one; "video_stop" switches video off and keeps the parameters.
  // Any other operation changes nothing.
  void Apply(const ipc::Command& c);

  struct Snap {
    bool on = false;
    int mon = 0;
    int fps = 0;
    int kbps = 0;
    bool key = false;
    uint64_t changes = 0;  // how many commands had changed the state when it was taken
  };
  // The state now; the key request is taken, so it counts once.
  Snap Snapshot();
  // Waits up to d on clock until a command changes the state after the snapshot `since` was taken;
  // true when one did.
  bool WaitChange(const Snap& since, base::Duration d, const base::Clock& clock, std::stop_token st);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t changes_ = 0;
  bool on_ = false;
  int mon_ = 0;
  int fps_ = 0;
  int kbps_ = 0;
  bool key_ = false;
};

}  // namespace hostcore
