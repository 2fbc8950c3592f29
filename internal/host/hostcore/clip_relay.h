// The helper's end of the shared clipboard: sends what the local user copies to the service and puts
// what the service sends on the clipboard, without echoing its own writes back. It touches the
// clipboard only while switched on and while the gate (the normal desktop) is open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/agent/clipdata.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/host/ipc/frame.h"

namespace hostcore {

// An item from the pipe as a clipboard item (kind 2 a PNG, any other text), passed through the
// clipboard check; nothing when the check refuses it.
std::optional<agent::ClipData> CheckedClip(const ipc::Clip& c);

class ClipRelay {
 public:
  // The clipboard to use, asked on every operation; null: none now.
  std::function<std::shared_ptr<agent::Clipboard>()> Clipboard;
  // The gate; unset counts as always open.
  std::function<bool()> Allowed;
  // Shows or hides the session bar's clipboard mark; may be unset.
  std::function<void(bool)> Shared;
  // Sends an item to the service.
  std::function<base::Status(const ipc::Clip&)> Send;
  const base::Clock* Clock = &base::SystemClock();

  // Switches the relay on or off; whatever is on the clipboard now counts as seen.
  void Set(bool on);
  // Puts an item from the service on the clipboard (when on, present and allowed); failures are dropped.
  void Write(const ipc::Clip& c);
  // Polls the clipboard every 300 ms until st is stopped or a send fails.
  void Loop(std::stop_token st);

 private:
  // The clipboard now; a new one gives a new baseline. Under mu_.
  std::shared_ptr<agent::Clipboard> currentLocked();
  bool allowed() const { return !Allowed || Allowed(); }
  // One poll; false when the send failed.
  bool poll();

  std::mutex mu_;
  bool on_ = false;
  std::shared_ptr<agent::Clipboard> cb_;
  uint32_t base_ = 0;
  base::Duration next_{0};  // monotonic time before which nothing is sent
};

}  // namespace hostcore
