/*
 * Pure validators and one cleaner for text and small values that arrive over the channels. Each
 * text routine walks its input one UTF-8 code point at a time with base::DecodeRune, where
 * kRuneError with length 1 marks an invalid byte. Code points are classified through ICU
 * properties plus the shared bidirectional-control list, and no state is kept between calls.
 */
#include "internal/protocol/checks.h"

#include <unicode/uchar.h>

#include "internal/base/utf8.h"

namespace protocol {

namespace {

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool IsWhiteSpace(char32_t r) { return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE) != 0; }

// Reads exactly n ASCII digits at pos, so "2026" at pos 0 with n 4 gives 2026; out is left
// untouched when the field runs past the end or holds a non-digit.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must already be 1..12 or the table index leaves bounds; ParseUTC ensures this through the
// short-circuit order of its range test.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

// The mask leaves out the separator, control and format categories, so NBSP, U+3000, U+2028 and
// the soft hyphen all fail; only the ASCII space gets through.
bool PrintableRune(char32_t r) {
  if (r == U' ') return true;
  constexpr uint32_t kMask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kMask) != 0;
}

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// Counts code points, not bytes, so max 2 admits "e" plus a combining accent. A literal U+FFFD
// decodes with length 3 and passes as a symbol; only a one-byte error means invalid UTF-8.
bool PrintableText(std::string_view text, size_t max) {
  if (text.empty()) return false;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text, i);
    if (r == base::kRuneError && n == 1) return false;
    if (++count > max) return false;
    if (!PrintableRune(r) || IsBidiControl(r)) return false;
    i += n;
  }
  return true;
}

std::optional<base::Time> ParseUTC(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction]Z
  if (s.size() < 20 || s.back() != 'Z') return std::nullopt;
  int year, month, day, hour, min, sec;
  if (!Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' || !Digits(s, 8, 2, day) ||
      s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, min) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || min > 59 || sec > 59) {
    return std::nullopt;
  }
  int32_t nsec = 0;
  size_t i = 19;
  if (s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit is tenths: ".5" gives 5 × 100000000 = 500000000 ns. After nine
    // digits scale reaches 0, so further digits are consumed but dropped, truncating rather than
    // rounding.
    int32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) {
        nsec += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  // The fraction, or its absence, must end exactly at the final Z; "07.5xZ" stops at x and fails
  // here.
  if (i != s.size() - 1) return std::nullopt;
  return base::Time::FromCivil(year, month, day, hour, min, sec, nsec);
}

std::string CleanChatText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxChatChars * 4));
  size_t count = 0;
  bool in_bad_run = false;
  size_t keep_end = 0;       // byte length of the result up to its last non-white-space character
  bool started = false;      // whether a non-white-space character was written yet
  // The limit counts kept characters, leading white space included, but not dropped ones, so 999
  // spaces followed by "ab" yield "a".
  for (size_t i = 0; i < text.size() && count < kMaxChatChars;) {
    auto [r, n] = base::DecodeRune(text, i);
    i += n;
    // Every invalid byte decodes on its own, so only the first of a run is written as the
    // replacement character. Any valid character, even one dropped below, ends the run.
    if (r == base::kRuneError && n == 1) {
      if (in_bad_run) continue;
      in_bad_run = true;
    } else {
      in_bad_run = false;
      if (r == U'\r') continue;
      if (r == U'\t') {
        r = U' ';
      } else if (r != U'\n' && IsControl(r)) {
        continue;
      }
      if (IsBidiControl(r) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) continue;
    }
    ++count;
    bool white = IsWhiteSpace(r);
    if (!started && white) continue;  // leading white space is trimmed (it still counted)
    started = true;
    base::AppendRune(out, r);
    // The resize below cuts back to keep_end, trimming trailing white space such as LF or a tab
    // turned into a space, while inner white space stays.
    if (!white) keep_end = out.size();
  }
  out.resize(keep_end);
  return out;
}

// 255 is a byte limit. Only C0 controls and DEL are refused, so C1 characters such as U+0085 pass.
bool ValidFileName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::DecodeRune(name, i);
    if (r == base::kRuneError && n == 1) return false;
    if (r < 0x20 || r == 0x7F || IsBidiControl(r)) return false;
    switch (r) {
      case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
        return false;
      default:
        break;
    }
    i += n;
  }
  if (name.back() == ' ' || name.back() == '.') return false;

  // Reserved device names, whatever the case and whatever follows a dot.
  std::string upper;
  upper.reserve(name.size());
  // The stem runs up to the first dot, is upper-cased per code point and loses trailing spaces, so
  // "Con .log" becomes "CON" and is refused.
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::DecodeRune(name, i);
    i += n;
    if (r == U'.') break;
    base::AppendRune(upper, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))));
  }
  while (!upper.empty() && upper.back() == ' ') upper.pop_back();
  if (upper == "AUX" || upper == "CON" || upper == "NUL" || upper == "PRN" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return false;
  }
  // Reserved only when exactly one ASCII digit or one superscript 1 to 3 follows, so "com10",
  // "LPT¹x" and "com⁴" pass.
  if (upper.starts_with("COM") || upper.starts_with("LPT")) {
    std::string_view rest = std::string_view(upper).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return false;
    if (rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3") return false;
  }
  return true;
}

bool ValidFilePathText(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  for (size_t i = 0; i < path.size();) {
    auto [r, n] = base::DecodeRune(path, i);
    if (r == base::kRuneError && n == 1) return false;
    if (r < 0x20 || r == 0x7F || IsBidiControl(r)) return false;
    i += n;
  }
  return true;
}

bool DrawMsg::Valid() const {
  if (c < 0 || c > 3) return false;
  auto coord = [](int64_t v) { return v >= 0 && v <= 65535; };
  // pts must be absent; a list decoded from "[]" is present though empty.
  if (k == "pt") return coord(x) && coord(y) && !pts;
  if (k == "line") {
    // Absent x and y read as 0, so a sent 0 is accepted too. 2..64 even values make 1..32 points.
    if (x != 0 || y != 0 || !pts) return false;
    if (pts->size() < 2 || pts->size() > 64 || pts->size() % 2 != 0) return false;
    for (int64_t v : *pts) {
      if (!coord(v)) return false;
    }
    return true;
  }
  if (k == "clear") return x == 0 && y == 0 && c == 0 && !pts;
  return false;
}

}  // namespace protocol
