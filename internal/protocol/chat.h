// The message of the chat channel, in both directions: one JSON object per text message.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "internal/protocol/json.h"

namespace protocol {

// The only kind of chat message.
inline constexpr std::string_view kChatMsgKind = "msg";

struct ChatMsg {
  std::string k{};
  std::string t{};

  static constexpr auto members =
      std::tuple{member("k", &ChatMsg::k, required), member("t", &ChatMsg::t, required)};
};

}  // namespace protocol
