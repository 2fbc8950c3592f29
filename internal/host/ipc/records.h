// The two JSON records of the pipes: the helper's status reports and the service's commands.
//
// Both are decoded strictly and then checked member by member. The ranges are the contract between
// the two processes: a command that passes is trusted by the helper, and one that fails ends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/host/ipc/frame.h"
#include "internal/protocol/file.h"
#include "internal/protocol/json.h"
#include "internal/protocol/monitor.h"
#include "internal/protocol/signal.h"

namespace ipc {

// The helper's injection counters since it started: SendInput calls, those accepted only in part and
// the last error of such a call, and the size of the input mapping rectangle.
struct InputCounts {
  int64_t Sent = 0;
  int64_t Failed = 0;
  uint32_t Err = 0;
  int64_t W = 0, H = 0;

  static constexpr auto members = std::tuple{
      protocol::member("sent", &InputCounts::Sent),
      protocol::member("failed", &InputCounts::Failed),
      protocol::member("err", &InputCounts::Err),
      protocol::member("w", &InputCounts::W),
      protocol::member("h", &InputCounts::H),
  };
  bool operator==(const InputCounts&) const = default;
};

// A status report from the helper.
struct Status {
  std::string Desktop;  // the input desktop the helper follows
  std::string Method;   // capture method, "DXGI" or "GDI"
  int64_t W = 0, H = 0;  // size of the last captured picture
  int64_t Frames = 0;    // new pictures since the previous report
  int64_t Errors = 0;    // failures since the previous report
  std::string Note;      // a short message from the helper
  uint32_t Session = 0;  // the helper's session id
  std::vector<protocol::Monitor> Monitors;
  bool End = false;       // the local user asked to end the session
  bool BarError = false;  // the session bar could not be shown
  std::string Token;      // reserved
  std::string Consent;    // reserved: "allowed", "denied" or "failed"
  bool PortalFailed = false;  // reserved
  bool Seen = false;          // reserved
  std::string Chat;           // a chat line the local user typed
  bool Unblocked = false;     // the local user ended input blocking
  std::string Ok;             // "block_on" or "priv_on": that switch-on holds from now
  uint32_t N = 0;             // with Ok: the number of the command it answers
  protocol::Maybe<InputCounts> Input;  // in the periodic report

  static constexpr auto members = std::tuple{
      protocol::member("desktop", &Status::Desktop),
      protocol::member("method", &Status::Method, protocol::omitempty),
      protocol::member("w", &Status::W, protocol::omitempty),
      protocol::member("h", &Status::H, protocol::omitempty),
      protocol::member("frames", &Status::Frames),
      protocol::member("errors", &Status::Errors),
      protocol::member("note", &Status::Note, protocol::omitempty),
      protocol::member("session", &Status::Session),
      protocol::member("monitors", &Status::Monitors, protocol::omitempty),
      protocol::member("end", &Status::End, protocol::omitempty),
      protocol::member("bar_error", &Status::BarError, protocol::omitempty),
      protocol::member("token", &Status::Token, protocol::omitempty),
      protocol::member("consent", &Status::Consent, protocol::omitempty),
      protocol::member("portal_failed", &Status::PortalFailed, protocol::omitempty),
      protocol::member("seen", &Status::Seen, protocol::omitempty),
      protocol::member("chat", &Status::Chat, protocol::omitempty),
      protocol::member("unblocked", &Status::Unblocked, protocol::omitempty),
      protocol::member("ok", &Status::Ok, protocol::omitempty),
      protocol::member("n", &Status::N, protocol::omitempty),
      protocol::member("input", &Status::Input, protocol::omitempty),
  };
  bool operator==(const Status&) const = default;
};

// A command for the helper. Every member but Op is left out of the JSON when it is empty; a command
// carries only the members its operation uses.
struct Command {
  std::string Op;
  int64_t Mon = 0;   // screen index (16: all screens together)
  int64_t FPS = 0;   // frames per second
  int64_t Kbps = 0;  // target bit rate
  int64_t X = 0, Y = 0;  // pointer or drawing position, 0..65535
  std::string B;         // mouse button letter
  bool D = false;        // key or button down
  int64_t DX = 0, DY = 0;  // wheel amounts
  uint16_t SC = 0;         // key scan code
  bool Ext = false;        // extended key
  std::optional<std::vector<uint16_t>> U;  // UTF-16 units to type; an empty list is still present
  std::string Text;
  int64_t C = 0;                             // drawing colour index
  std::optional<std::vector<int64_t>> Pts;  // drawing points, x and y alternating
  uint32_t N = 0;  // the number of a switch-on ("block_on", "priv_on"), which the helper's "ok" names

  static constexpr auto members = std::tuple{
      protocol::member("op", &Command::Op),
      protocol::member("mon", &Command::Mon, protocol::omitempty),
      protocol::member("fps", &Command::FPS, protocol::omitempty),
      protocol::member("kbps", &Command::Kbps, protocol::omitempty),
      protocol::member("x", &Command::X, protocol::omitempty),
      protocol::member("y", &Command::Y, protocol::omitempty),
      protocol::member("b", &Command::B, protocol::omitempty),
      protocol::member("d", &Command::D, protocol::omitempty),
      protocol::member("dx", &Command::DX, protocol::omitempty),
      protocol::member("dy", &Command::DY, protocol::omitempty),
      protocol::member("sc", &Command::SC, protocol::omitempty),
      protocol::member("ext", &Command::Ext, protocol::omitempty),
      protocol::member("u", &Command::U, protocol::omitempty),
      protocol::member("text", &Command::Text, protocol::omitempty),
      protocol::member("c", &Command::C, protocol::omitempty),
      protocol::member("pts", &Command::Pts, protocol::omitempty),
      protocol::member("n", &Command::N, protocol::omitempty),
  };
  bool operator==(const Command&) const = default;
};

// A request of the service's file access through the helper, and the helper's reply (an "err" reply
// carries the failure code). Everything but id and op is left out when empty.
struct FileMsg {
  uint32_t ID = 0;
  std::string Op{};
  uint32_t H = 0;  // handle of an open file
  std::string Path{};
  std::string Name{};
  int64_t N = 0;  // byte count
  int64_t Size = 0;
  std::string Parent{};
  std::vector<protocol::FileEntry> Entries{};
  bool Cut = false;
  std::string Code{};

  static constexpr auto members = std::tuple{
      protocol::member("id", &FileMsg::ID, protocol::required),
      protocol::member("op", &FileMsg::Op),
      protocol::member("h", &FileMsg::H, protocol::omitempty),
      protocol::member("path", &FileMsg::Path, protocol::omitempty),
      protocol::member("name", &FileMsg::Name, protocol::omitempty),
      protocol::member("n", &FileMsg::N, protocol::omitempty),
      protocol::member("size", &FileMsg::Size, protocol::omitempty),
      protocol::member("parent", &FileMsg::Parent, protocol::omitempty),
      protocol::member("entries", &FileMsg::Entries, protocol::omitempty),
      protocol::member("cut", &FileMsg::Cut, protocol::omitempty),
      protocol::member("code", &FileMsg::Code, protocol::omitempty),
  };
  bool operator==(const FileMsg&) const = default;
};

// Decodes and checks a status payload.
base::Result<Status> ParseStatus(std::span<const uint8_t> payload);
// Decodes and checks a command payload.
base::Result<Command> ParseCommand(std::span<const uint8_t> payload);
// The checks of ParseCommand on a command already in hand: the sender uses them so that it never
// writes a command that would end the helper.
base::Status CheckCommand(const Command& c);

// The record as JSON, sent as one frame of the given type (Status for Status, Command for Command).
// An encoding error is given back and nothing is written.
template <protocol::Record T>
base::Status WriteJSON(Writer& w, Type type, const T& record) {
  auto text = protocol::EncodeJSON(record);
  if (!text) return std::unexpected(text.error());
  return Write(w, type, std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

}  // namespace ipc
