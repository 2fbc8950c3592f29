// The control messages of the clipboard channel: one JSON object per text message, told apart by k.
// An item's bytes travel as binary messages between its "begin" and its "end".
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/protocol/json.h"

namespace protocol {

namespace clip {
// Both ways.
inline constexpr std::string_view kBegin = "begin";
inline constexpr std::string_view kEnd = "end";
// From the host.
inline constexpr std::string_view kAck = "ack";
inline constexpr std::string_view kNack = "nack";
inline constexpr std::string_view kTooBig = "too_big";
}  // namespace clip

// id, mime and size are left out when zero or empty.
struct ClipMsg {
  std::string k{};
  int64_t id = 0;
  std::string mime{};
  int64_t size = 0;

  static constexpr auto members =
      std::tuple{member("k", &ClipMsg::k), member("id", &ClipMsg::id, omitempty),
                 member("mime", &ClipMsg::mime, omitempty), member("size", &ClipMsg::size, omitempty)};
  bool operator==(const ClipMsg&) const = default;
};

}  // namespace protocol
