// One screen as the desktop platform reports it: carried in the control channel's screen list and
// in the helper's status records.
#pragma once

#include <cstdint>
#include <tuple>

#include "internal/protocol/json_record.h"

namespace protocol {

// Index of the pseudo-screen that stands for all screens together; it is never listed itself.
inline constexpr int64_t kAllMonitors = 16;
// Largest index of a real screen.
inline constexpr int64_t kMaxMonitorIndex = 15;

struct Monitor {
  int64_t i = 0;  // screen index 0..15
  int64_t w = 0;  // width in pixels
  int64_t h = 0;  // height in pixels
  bool primary = false;

  static constexpr auto members = std::tuple{member("i", &Monitor::i), member("w", &Monitor::w),
                                             member("h", &Monitor::h), member("primary", &Monitor::primary)};

  bool operator==(const Monitor&) const = default;
};

}  // namespace protocol
