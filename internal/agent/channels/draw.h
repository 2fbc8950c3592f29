// The service of one session's "draw" channel: the operator's pointer marks and strokes go to the
// platform's drawer, and everything drawn is wiped when the session ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "internal/agent/channels/limiter.h"
#include "internal/agent/drawer.h"
#include "internal/base/clock.h"

namespace agent {

// The largest drawing message passed on, and how many pass per one-second window.
inline constexpr size_t kMaxDrawMessage = 1024;
inline constexpr int64_t kDrawPerSecond = 120;

class drawSession {
 public:
  // done is the session's end: the drawer is cleared once then (at once when it has ended already).
  drawSession(std::shared_ptr<Drawer> d, std::stop_token done, const base::Clock& clock);

  // One text message from the console; a bad one (too long, not strictly valid, over the rate) is
  // dropped without an answer.
  void handleText(std::string_view msg);

 private:
  const std::shared_ptr<Drawer> d_;
  const base::Clock& clock_;
  std::mutex mu_;  // guards rate_
  bucketLimiter rate_;
  std::optional<std::stop_callback<std::function<void()>>> cleanup_;
};

std::shared_ptr<drawSession> newDrawSession(std::shared_ptr<Drawer> d, std::stop_token done,
                                            const base::Clock& clock = base::SystemClock());

}  // namespace agent
