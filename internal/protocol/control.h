// The messages of the session's control channel: one JSON object per text message, in both
// directions, told apart by k.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/protocol/json.h"
#include "internal/protocol/monitor.h"

namespace protocol {

// Message kinds.
namespace ctl {
// From the console.
inline constexpr std::string_view kBye = "bye";
inline constexpr std::string_view kView = "view";
inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kPrivacy = "privacy";
inline constexpr std::string_view kMonitor = "monitor";
inline constexpr std::string_view kQuality = "quality";
inline constexpr std::string_view kRestart = "restart";
// From the host (bye, view, block and privacy go both ways).
inline constexpr std::string_view kMonitors = "monitors";
inline constexpr std::string_view kCaps = "caps";
inline constexpr std::string_view kStats = "stats";
inline constexpr std::string_view kRestartFailed = "restart_failed";
inline constexpr std::string_view kRestarting = "restarting";
}  // namespace ctl

// The one record of the control channel; every member is left out when empty.
struct ControlMsg {
  std::string k{};
  double fps = 0;
  int64_t kbps = 0;
  int64_t i = 0;
  std::vector<Monitor> list{};
  double enc_ms = 0;
  double cpu = 0;
  std::string reason{};
  std::string mode{};
  std::vector<std::string> modes{};
  bool on = false;
  bool block = false;
  bool all_mon = false;
  bool privacy = false;

  static constexpr auto members = std::tuple{
      member("k", &ControlMsg::k, omitempty),           member("fps", &ControlMsg::fps, omitempty),
      member("kbps", &ControlMsg::kbps, omitempty),     member("i", &ControlMsg::i, omitempty),
      member("list", &ControlMsg::list, omitempty),     member("enc_ms", &ControlMsg::enc_ms, omitempty),
      member("cpu", &ControlMsg::cpu, omitempty),       member("reason", &ControlMsg::reason, omitempty),
      member("mode", &ControlMsg::mode, omitempty),     member("modes", &ControlMsg::modes, omitempty),
      member("on", &ControlMsg::on, omitempty),         member("block", &ControlMsg::block, omitempty),
      member("all_mon", &ControlMsg::all_mon, omitempty), member("privacy", &ControlMsg::privacy, omitempty)};
  bool operator==(const ControlMsg&) const = default;
};

// An incoming control message as read: the same members, with the numbers the console may leave out
// kept apart from a sent 0, so that a quality message naming only one of them leaves the other as it is.
struct ControlIn {
  std::string k;
  std::optional<double> fps;
  std::optional<int64_t> kbps;
  int64_t i = 0;
  std::string mode;
  bool on = false;

  static constexpr auto members =
      std::tuple{member("k", &ControlIn::k), member("fps", &ControlIn::fps), member("kbps", &ControlIn::kbps),
                 member("i", &ControlIn::i), member("mode", &ControlIn::mode), member("on", &ControlIn::on)};
};

}  // namespace protocol
