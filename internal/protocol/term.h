// The messages of the terminal channel: one JSON object per text message, told apart by k. Binary
// messages carry the terminal's raw input and output.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/protocol/json.h"

namespace protocol {

namespace term {
// From the console.
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kResize = "resize";
inline constexpr std::string_view kClose = "close";
// From the host.
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kErr = "err";
inline constexpr std::string_view kExit = "exit";
// The texts of err.
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kStart = "start";
}  // namespace term

// Every member but k is left out when zero or empty.
struct TermMsg {
  std::string k{};
  int64_t cols = 0;
  int64_t rows = 0;
  std::string shell{};
  std::string user{};
  std::string err{};
  int64_t code = 0;

  static constexpr auto members = std::tuple{
      member("k", &TermMsg::k),           member("cols", &TermMsg::cols, omitempty),
      member("rows", &TermMsg::rows, omitempty), member("shell", &TermMsg::shell, omitempty),
      member("user", &TermMsg::user, omitempty), member("err", &TermMsg::err, omitempty),
      member("code", &TermMsg::code, omitempty)};
  bool operator==(const TermMsg&) const = default;
};

}  // namespace protocol
