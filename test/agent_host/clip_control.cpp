// The test host's clipboard commands: the test acts as another program on the PC that copies to,
// holds or looks at the desktop's clipboard.
#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/vdesk/vclip.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/base/utf8.h"
#include "test/agent_host/test_control.h"

namespace agent_host {

namespace {

std::optional<std::vector<uint8_t>> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A text with \n, \r, \t, \s (a blank) and \\ escapes as UTF-16 units with a zero unit at the end;
// none when an escape is unknown or the text is not UTF-8.
std::optional<std::vector<uint8_t>> TextUnits(std::string_view s) {
  std::string text;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      text.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case 'n': text.push_back('\n'); break;
      case 'r': text.push_back('\r'); break;
      case 't': text.push_back('\t'); break;
      case 's': text.push_back(' '); break;
      case '\\': text.push_back('\\'); break;
      default: return std::nullopt;
    }
  }
  if (!base::ValidUTF8(text)) return std::nullopt;
  std::u16string units = base::ToUTF16(text);
  units.push_back(0);
  std::vector<uint8_t> out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

std::string FormatName(uint32_t f) {
  if (f == vdesk::kCfUnicodeText) return "CF_UNICODETEXT";
  if (f == vdesk::kCfDIB) return "CF_DIB";
  if (f == vdesk::kCfDIBV5) return "CF_DIBV5";
  if (f == zv_clip_png_format()) return "PNG";
  return fmt::format("{}", f);
}

}  // namespace

void AddClipCommands(CommandTable& t) {
  // Copies as another program does: a text (with escapes), or a file's bytes as CF_DIBV5 or "PNG".
  // A text may be repeated TIMES times, for large ones.
  t["clip-put"] = {"text TEXT [TIMES] | dib FILE | png FILE", [](std::span<const std::string> a) -> std::optional<std::string> {
                     if (a.size() != 2 && !(a.size() == 3 && a[0] == "text")) return std::nullopt;
                     std::optional<std::vector<uint8_t>> data;
                     uint32_t format = 0;
                     if (a[0] == "text") {
                       int times = 1;
                       if (a.size() == 3) {
                         auto [p, ec] = std::from_chars(a[2].data(), a[2].data() + a[2].size(), times);
                         if (ec != std::errc{} || p != a[2].data() + a[2].size() || times < 1 || times > 10'000'000) {
                           return std::nullopt;
                         }
                       }
                       data = TextUnits(a[1]);
                       if (data) {
                         // The units without the zero unit, times over, then the zero unit.
                         std::vector<uint8_t> one(data->begin(), data->end() - 2), all;
                         all.reserve(one.size() * static_cast<size_t>(times) + 2);
                         for (int i = 0; i < times; i++) all.insert(all.end(), one.begin(), one.end());
                         all.insert(all.end(), {0, 0});
                         data = std::move(all);
                       }
                       format = vdesk::kCfUnicodeText;
                     } else if (a[0] == "dib" || a[0] == "png") {
                       data = ReadFile(a[1]);
                       format = a[0] == "dib" ? vdesk::kCfDIBV5 : zv_clip_png_format();
                     }
                     if (!data) return std::nullopt;
                     if (!vdesk::PutClipboard({{format, std::move(*data)}})) return "busy";
                     return fmt::format("{}", vdesk::GetClipboardSequenceNumber());
                   }};
  // Keeps the clipboard open for MS milliseconds, as a slow program does.
  t["clip-hold"] = {"MS", [](std::span<const std::string> a) -> std::optional<std::string> {
                      int ms = 0;
                      if (a.size() != 1) return std::nullopt;
                      auto [p, ec] = std::from_chars(a[0].data(), a[0].data() + a[0].size(), ms);
                      if (ec != std::errc{} || p != a[0].data() + a[0].size() || ms < 0 || ms > 60000) return std::nullopt;
                      return vdesk::HoldClipboard(ms) ? "held" : "busy";
                    }};
  // The formats on the clipboard in the order they were set, each as NAME:HEX of its bytes.
  t["clip-get"] = {"", [](std::span<const std::string> a) -> std::optional<std::string> {
                     if (!a.empty()) return std::nullopt;
                     if (!vdesk::OpenClipboard(0)) return "busy";
                     std::string out;
                     for (uint32_t f : vdesk::ClipboardFormats()) {
                       auto d = vdesk::GetClipboardData(f);
                       out += fmt::format("{}{}:", out.empty() ? "" : " ", FormatName(f));
                       for (uint8_t b : d ? *d : std::vector<uint8_t>{}) out += fmt::format("{:02x}", b);
                     }
                     vdesk::CloseClipboard();
                     return out.empty() ? "empty" : out;
                   }};
}

}  // namespace agent_host
