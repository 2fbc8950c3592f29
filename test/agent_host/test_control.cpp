#include "test/agent_host/test_control.h"

#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/winplat/vdesk.h"

namespace agent_host {

namespace {

std::optional<int> Int(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > b) out.emplace_back(line.substr(b, i - b));
  }
  return out;
}

std::string_view Passed(bool passed) { return passed ? "passed" : "swallowed"; }

// One injected event as "key SCAN down|up [ext]", "unicode UNIT down|up", "move X Y", "button FLAGS" or
// "wheel FLAGS DATA".
std::string Describe(const vdesk::Input& in) {
  if (in.type == vdesk::Input::kKeyboard) {
    const char* dir = in.flags & vdesk::kKeyUp ? "up" : "down";
    if (in.flags & vdesk::kKeyUnicode) return fmt::format("unicode {:04x} {}", in.scan, dir);
    return fmt::format("key {:#x} {}{}", in.scan, dir, in.flags & vdesk::kKeyExtended ? " ext" : "");
  }
  if (in.flags & vdesk::kMouseMove) return fmt::format("move {} {}", in.dx, in.dy);
  if (in.flags & (vdesk::kMouseWheel | vdesk::kMouseHWheel)) {
    return fmt::format("wheel {:#x} {}", in.flags, static_cast<int32_t>(in.mouseData));
  }
  return fmt::format("button {:#x}", in.flags);
}

}  // namespace

CommandTable Commands() {
  CommandTable t;
  // A key of the local keyboard by virtual-key code: whether a hook swallowed it.
  t["local-key"] = {"VK down|up", [](std::span<const std::string> a) -> std::optional<std::string> {
                      if (a.size() != 2 || (a[1] != "down" && a[1] != "up")) return std::nullopt;
                      auto vk = Int(a[0]);
                      if (!vk || *vk < 0 || *vk > 0xFF) return std::nullopt;
                      return std::string(Passed(vdesk::LocalKey(static_cast<uint16_t>(*vk), a[1] == "up")));
                    }};
  // A click of the local mouse at a desktop pixel (button 0 left, 1 right, 2 middle): the move, the
  // press and the release; swallowed when the press was.
  t["local-click"] = {"X Y [button]", [](std::span<const std::string> a) -> std::optional<std::string> {
                        if (a.size() < 2 || a.size() > 3) return std::nullopt;
                        auto x = Int(a[0]), y = Int(a[1]);
                        auto b = a.size() == 3 ? Int(a[2]) : std::optional<int>(0);
                        if (!x || !y || !b || *b < 0 || *b > 2) return std::nullopt;
                        vdesk::LocalMouseMove(*x, *y);
                        const bool passed = vdesk::LocalMouseButton(*b, true);
                        vdesk::LocalMouseButton(*b, false);
                        return std::string(Passed(passed));
                      }};
  // How many low-level hooks are installed.
  t["hooks"] = {"", [](std::span<const std::string> a) -> std::optional<std::string> {
                  if (!a.empty()) return std::nullopt;
                  return fmt::format("{}", vdesk::InstalledHooks());
                }};
  // The events of the desktop's last injection, separated by ", ".
  t["injected"] = {"", [](std::span<const std::string> a) -> std::optional<std::string> {
                     if (!a.empty()) return std::nullopt;
                     std::string s;
                     for (const auto& in : vdesk::LastInjected()) s += (s.empty() ? "" : ", ") + Describe(in);
                     return s.empty() ? "none" : s;
                   }};
  // The pointer's position in desktop pixels.
  t["pointer"] = {"", [](std::span<const std::string> a) -> std::optional<std::string> {
                    if (!a.empty()) return std::nullopt;
                    auto p = vdesk::PointerPos();
                    return fmt::format("{} {}", p.x, p.y);
                  }};
  return t;
}

TestControl::TestControl(CommandTable table, std::shared_ptr<agent::Writer> out)
    : table_(std::move(table)), out_(std::move(out)) {
  reader_ = std::jthread([this](std::stop_token st) {
    std::string buf;
    char chunk[512];
    while (!st.stop_requested()) {
      pollfd p{.fd = 0, .events = POLLIN, .revents = 0};
      int r = poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;
      if (r == 0) continue;
      ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) return;  // end of input: no more commands
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (Fields(line).empty()) continue;
        out_->Write(Run(line) + "\n");
      }
    }
  });
}

TestControl::~TestControl() {
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
}

void TestControl::WaitForEnd() {
  if (reader_.joinable()) reader_.join();
}

std::string TestControl::Run(std::string_view line) const {
  auto f = Fields(line);
  if (f.empty()) return "CTL error empty";
  auto it = table_.find(f[0]);
  if (it == table_.end()) return fmt::format("CTL {} error unknown command", f[0]);
  auto answer = it->second.run(std::span<const std::string>(f).subspan(1));
  if (!answer) return fmt::format("CTL {} error usage: {} {}", f[0], f[0], it->second.usage);
  return fmt::format("CTL {} {}", f[0], *answer);
}

}  // namespace agent_host
