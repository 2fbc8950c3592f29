#include "test/agent_host/test_control.h"

#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/vdesk/vdesk_window.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/native_posix.h"
#include "internal/agent/winplat/native/ui_posix.h"
#include "internal/base/utf8.h"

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

// Writes w x h BGRA pixels as an RGB PNG file.
bool WritePng(const std::string& path, const std::vector<uint8_t>& bgra, int w, int h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (png && info && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
    for (int y = 0; y < h; y++) {
      const uint8_t* src = bgra.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
      for (int x = 0; x < w; x++) {
        row[static_cast<size_t>(x) * 3] = src[x * 4 + 2];
        row[static_cast<size_t>(x) * 3 + 1] = src[x * 4 + 1];
        row[static_cast<size_t>(x) * 3 + 2] = src[x * 4];
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  return std::fclose(f) == 0 && ok;
}

std::string_view Passed(bool passed) { return passed ? "passed" : "swallowed"; }

// A text on one line: backslash, CR and LF written as \\, \r and \n.
std::string OneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string WindowClass(vdesk::Window w) {
  auto info = w ? vdesk::GetWindowInfo(w) : std::nullopt;
  return info ? info->cls : "none";
}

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
  // Slows the hook thread: it waits MS before it installs the hooks of the next blocking (0: no wait).
  t["block-stall"] = {"MS", [](std::span<const std::string> a) -> std::optional<std::string> {
                        if (a.size() != 1) return std::nullopt;
                        auto ms = Int(a[0]);
                        if (!ms || *ms < 0 || *ms > 4000) return std::nullopt;
                        winplat::native::BlockTiming().installStallMs = *ms;
                        return "ok";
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
  // Moves the system tick count forward (the overlay's strokes and ring age by it).
  t["tick"] = {"MS", [](std::span<const std::string> a) -> std::optional<std::string> {
                 if (a.size() != 1) return std::nullopt;
                 auto ms = Int(a[0]);
                 if (!ms || *ms < 0) return std::nullopt;
                 vdesk::AdvanceTickCount(static_cast<uint64_t>(*ms));
                 return "ok";
               }};
  // What the people at the PC see (the desktop with every window, also those kept out of capture)
  // as a PNG file: answers the virtual screen's "X Y W H".
  t["view"] = {"FILE", [](std::span<const std::string> a) -> std::optional<std::string> {
                 if (a.size() != 1) return std::nullopt;
                 vdesk::VirtualScreen vs;
                 auto px = vdesk::LocalView(&vs);
                 if (px.empty() || !WritePng(a[0], px, vs.w, vs.h)) return "error not written";
                 return fmt::format("{} {} {} {}", vs.x, vs.y, vs.w, vs.h);
               }};
  AddClipCommands(t);
  // Text typed on the local keyboard, one UTF-16 unit after the other, to the window that has the
  // keyboard; swallowed when a hook swallowed any of it.
  t["local-type"] = {"TEXT", [](std::span<const std::string> a) -> std::optional<std::string> {
                       if (a.empty()) return std::nullopt;
                       std::string text;
                       for (const auto& w : a) text += (text.empty() ? "" : " ") + w;
                       bool passed = true;
                       for (char16_t u : base::ToUTF16(text)) passed = vdesk::LocalChar(u) && passed;
                       return std::string(Passed(passed));
                     }};
  // A window's place and whether it shows: "X Y W H visible|hidden", or "none".
  t["window"] = {"CLASS", [](std::span<const std::string> a) -> std::optional<std::string> {
                   if (a.size() != 1) return std::nullopt;
                   auto info = vdesk::GetWindowInfo(vdesk::FindWindow(a[0]));
                   if (!info) return "none";
                   const auto& r = info->rect;
                   return fmt::format("{} {} {} {} {}", r.left, r.top, r.right - r.left, r.bottom - r.top,
                                      info->visible ? "visible" : "hidden");
                 }};
  // The text of a control of the session bar or the chat window; ID 0 is the window's title.
  t["window-text"] = {"CLASS ID", [](std::span<const std::string> a) -> std::optional<std::string> {
                        if (a.size() != 2) return std::nullopt;
                        auto id = Int(a[1]);
                        if (!id) return std::nullopt;
                        if (*id == 0) {
                          auto info = vdesk::GetWindowInfo(vdesk::FindWindow(a[0]));
                          return info ? OneLine(info->title) : "none";
                        }
                        auto text = winplat::ui::ControlText(a[0], *id);
                        return text ? OneLine(*text) : "none";
                      }};
  // The class of the window that has the keyboard, or "none".
  t["foreground"] = {"", [](std::span<const std::string> a) -> std::optional<std::string> {
                       if (!a.empty()) return std::nullopt;
                       return WindowClass(vdesk::GetForegroundWindow());
                     }};
  // How often the chat window was flashed.
  t["flashes"] = {"", [](std::span<const std::string> a) -> std::optional<std::string> {
                    if (!a.empty()) return std::nullopt;
                    return fmt::format("{}", winplat::ui::ChatFlashes());
                  }};
  // The clipboard-shared mark in the bar, as the clipboard relay sets it.
  t["clip-shared"] = {"on|off", [](std::span<const std::string> a) -> std::optional<std::string> {
                        if (a.size() != 1 || (a[0] != "on" && a[0] != "off")) return std::nullopt;
                        zv_ui_clip_shared(a[0] == "on");
                        return "ok";
                      }};
  // Moves the system tick count forward by MS milliseconds.
  t["tick"] = {"MS", [](std::span<const std::string> a) -> std::optional<std::string> {
                 auto ms = a.size() == 1 ? Int(a[0]) : std::nullopt;
                 if (!ms || *ms < 0) return std::nullopt;
                 vdesk::AdvanceTickCount(static_cast<uint64_t>(*ms));
                 return "ok";
               }};
  return t;
}

TestControl::TestControl(CommandTable table, std::shared_ptr<agent::Writer> out, int in)
    : table_(std::move(table)), out_(std::move(out)), in_(in) {
  reader_ = std::jthread([this](std::stop_token st) {
    std::string buf;
    char chunk[512];
    while (!st.stop_requested()) {
      pollfd p{.fd = in_, .events = POLLIN, .revents = 0};
      int r = poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;
      if (r == 0) continue;
      ssize_t n = read(in_, chunk, sizeof chunk);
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
