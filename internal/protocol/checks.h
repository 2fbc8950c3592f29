// Filters for text from outside and the small value checks of the channel and pipe code. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/protocol/json_record.h"

namespace protocol {

// Whether r is one of the twelve bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) that every filter refuses or drops.
bool IsBidiControl(char32_t r);

// A letter, mark, number, punctuation or symbol, or the ASCII space.
bool PrintableRune(char32_t r);

// Non-empty valid UTF-8 of at most max characters, each a letter, mark, number, punctuation or symbol or
// the ASCII space, and no bidirectional control.
bool PrintableText(std::string_view text, size_t max);

// An RFC 3339 date-time in UTC ending in an upper-case Z (four-digit year, the letter T, optional
// fractional seconds); no value for anything else, a numeric offset included.
std::optional<base::Time> ParseUTC(std::string_view text);

// The most characters CleanChatText keeps.
inline constexpr size_t kMaxChatChars = 1000;
// A chat line made harmless to show: invalid UTF-8 runs become U+FFFD, CR, controls other than LF and tab,
// bidirectional controls, U+2028, U+2029 and U+FEFF are dropped, tab becomes a space, at most 1000
// characters are kept, and white space is trimmed from both ends. The result may be empty.
std::string CleanChatText(std::string_view text);

// A single file name that is safe on the desktop's file system: 1..255 bytes of UTF-8, not . or .., no
// control, separator, wildcard or reserved character, no bidirectional control, not ending in a space or
// dot, and not a reserved device name (AUX, CON, NUL, PRN, CONIN$, CONOUT$, COM0-9 and LPT0-9, also with
// superscript 1-3, whatever follows a dot).
bool ValidFileName(std::string_view name);

// A path text: 1..4096 bytes of UTF-8 without controls, DEL or bidirectional controls. The file access
// code resolves and judges the path itself.
bool ValidFilePathText(std::string_view path);

// A drawing request.
struct DrawMsg {
  std::string k;  // "pt", "line" or "clear"
  int64_t x = 0;
  int64_t y = 0;
  int64_t c = 0;  // colour index 0..3
  std::optional<std::vector<int64_t>> pts;  // x and y alternating; present-but-empty differs from absent

  static constexpr auto members =
      std::tuple{member("k", &DrawMsg::k), member("x", &DrawMsg::x, omitempty), member("y", &DrawMsg::y, omitempty),
                 member("c", &DrawMsg::c, omitempty), member("pts", &DrawMsg::pts, omitempty)};

  // pt: x and y in 0..65535 and no pts; line: x = y = 0 and 2..64 (even) values in 0..65535; clear:
  // x = y = c = 0 and no pts; c in 0..3 for all.
  bool Valid() const;
};

// Transfer and clipboard item ids: 1..2^30.
inline constexpr int64_t kMaxFileID = int64_t{1} << 30;
constexpr bool ValidFileID(int64_t id) { return id >= 1 && id <= kMaxFileID; }

// The largest clipboard item of a MIME type (compared exactly): image/png 4 MiB less 1024, text/plain
// 1 MiB, anything else 0 (refused).
inline constexpr int64_t kMaxClipPNG = 4193280;
inline constexpr int64_t kMaxClipText = 1048576;
constexpr int64_t MaxClipSize(std::string_view mime) {
  if (mime == "image/png") return kMaxClipPNG;
  if (mime == "text/plain") return kMaxClipText;
  return 0;
}

// Terminal sizes: 20..500 columns, 5..200 rows.
constexpr bool ValidTermSize(int64_t cols, int64_t rows) { return cols >= 20 && cols <= 500 && rows >= 5 && rows <= 200; }

// v limited to low..high.
template <class T>
constexpr T Clamp(T v, T low, T high) {
  if (v < low) return low;
  if (v > high) return high;
  return v;
}

// The reason codes with which a platform says the PC cannot take a session now: no_user, screen_locked and
// no_consent (busy is not one of them).
constexpr bool HostUnavailable(std::string_view reason) {
  return reason == "no_user" || reason == "screen_locked" || reason == "no_consent";
}

}  // namespace protocol
