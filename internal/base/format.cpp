/*
 * Produces display text: escaping of unprintable characters and invalid UTF-8 for Quote and
 * EscapeUnprintable, lower-case hex of bytes and integers, and durations with unit letters.
 * Escaping decodes the text rune by rune and uses ICU general categories to decide what is
 * printable. Durations are written right to left into a fixed buffer, with the fraction first,
 * then the integer part and the larger units.
 */
#include "internal/base/format.h"

#include <unicode/uchar.h>

#include <array>

#include "internal/base/utf8.h"

namespace base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Printable means a letter, mark, number, punctuation or symbol, plus the ASCII space; other
// spaces, controls and format characters such as U+202E get escaped.
bool IsPrintable(char32_t r) {
  if (r == U' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendHexN(std::string& out, uint32_t v, int digits) {
  // Writes exactly digits hex digits, most significant first, zero-padded: v 1 with 2 digits gives
  // "01".
  for (int i = digits - 1; i >= 0; --i) out += kHexDigits[(v >> (4 * i)) & 0xF];
}

}  // namespace

namespace {

// Appends s with non-printable characters and bytes that are not UTF-8 as backslash escapes; with
// quoting, double quotes and backslashes are escaped too.
void AppendEscaped(std::string& out, std::string_view s, bool quoting) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, len] = DecodeRune(s, i);
    // A one-byte error rune is an undecodable byte: it is escaped as \xNN, and the scan moves on
    // by one byte.
    if (r == kRuneError && len == 1) {
      out += "\\x";
      AppendHexN(out, static_cast<uint8_t>(s[i]), 2);
      i += 1;
      continue;
    }
    std::string_view raw = s.substr(i, len);
    i += len;
    if (quoting && (r == U'"' || r == U'\\')) {
      out += '\\';
      // Both are ASCII, so the rune fits in one char.
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out += raw;
    } else {
      switch (r) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          if (r < U' ' || r == 0x7F) {
            out += "\\x";
            AppendHexN(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHexN(out, r, 4);
          } else {
            out += "\\U";
            AppendHexN(out, r, 8);
          }
      }
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  // Reads the chars as unsigned bytes, so 0xff prints as "ff", not as a sign-extended value.
  return Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string HexInt(uint64_t v) {
  std::string digits;
  do {
    // Builds the digits from the low end; the do-while gives one digit for 0, so the result is
    // "0x0".
    digits.insert(digits.begin(), kHexDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return "0x" + digits;
}

namespace {

// Writes v/10^prec with the fraction's trailing zeros removed, into buf ending at w; returns new w.
size_t FormatFrac(std::array<char, 32>& buf, size_t w, uint64_t& v, int prec) {
  // Digits come least significant first, and none is written until the first nonzero one, which
  // drops the trailing fraction zeros; v keeps the integer part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  // No dot when the whole fraction is zero.
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(std::array<char, 32>& buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::array<char, 32> buf{};
  size_t w = buf.size();
  int64_t n = d.count();
  bool neg = n < 0;
  // Negates as -(n+1)+1 in unsigned, so the most negative int64 does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    // Below one second: the largest fitting unit with a fraction.
    int prec = 0;
    if (u == 0) return "0s";
    std::string unit;
    // The unit is chosen by size, with prec fraction digits: 1500 ns gets prec 3, which yields
    // fraction "5" and integer 1, giving "1.5µs".
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
    std::string out(buf.data() + w, buf.size() - w);
    return (neg ? "-" : "") + out + unit;
  }
  // From one second up: seconds with up to nine fraction digits, then minutes and hours in front
  // only when nonzero. For example 90061 s gives 1s, u becomes 1501 minutes, then 1m, then u
  // becomes 25, so the result is "25h1m1s".
  buf[--w] = 's';
  w = FormatFrac(buf, w, u, 9);
  w = FormatInt(buf, w, u % 60);
  u /= 60;
  if (u > 0) {
    buf[--w] = 'm';
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'h';
      w = FormatInt(buf, w, u);
    }
  }
  std::string out(buf.data() + w, buf.size() - w);
  return (neg ? "-" : "") + out;
}

}  // namespace base
