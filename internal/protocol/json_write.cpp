/*
 * Produces compact JSON text. AppendQuoted escapes strings and skips runs of plain ASCII eight
 * bytes at a time with word tests, finishing byte by byte. AppendDouble picks fixed or exponent
 * notation by magnitude. The Writer methods append tokens to one buffer, and Double records
 * failure for non-finite numbers while still writing a valid token.
 */
#include "internal/protocol/json_write.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/utf8.h"
#include "internal/protocol/b64.h"
#include "internal/protocol/json_swar.h"

namespace protocol::json {

namespace {

using swar::HasByte;
using swar::HasLess;
using swar::kHigh;

// ASCII bytes that are written as they are.
constexpr bool PlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Length of the run of plain ASCII bytes at the start of s.
size_t PlainRun(const char* p, const char* end) {
  const char* start = p;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    // A word is flagged by any byte with the high bit set, any byte below 0x20, or any of the five
    // characters that must be escaped. The byte loop then resumes at the start of that word to
    // find the exact byte.
    if ((x & kHigh) | HasLess(x, 0x20) | HasByte(x, '"') | HasByte(x, '\\') | HasByte(x, '<') | HasByte(x, '>') |
        HasByte(x, '&')) {
      break;
    }
    p += 8;
  }
  while (p < end && PlainAscii(static_cast<unsigned char>(*p))) ++p;
  return static_cast<size_t>(p - start);
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    size_t run = PlainRun(p, end);
    out.append(p, run);
    p += run;
    if (p >= end) break;
    auto c = static_cast<unsigned char>(*p);
    // An ASCII byte that stopped the run always gets one of the escapes below before the loop
    // moves on by one byte.
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          // Other controls and the HTML-sensitive <, > and &.
          char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
          out.append(esc, 6);
        }
      }
      ++p;
      continue;
    }
    auto [r, n] = base::DecodeRune(s, static_cast<size_t>(p - s.data()));
    if (r == base::kRuneError && n == 1) {
      out.append("\\ufffd");
    } else if (r == 0x2028) {
      out.append("\\u2028");
    } else if (r == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(p, n);
    }
    p += n;
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result res;
  // Zero falls into the fixed branch, which gives "0" or "-0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // e-07 becomes e-7; positive exponents here always have two digits or more already.
    size_t n = static_cast<size_t>(res.ptr - buf);
    // Scientific to_chars writes at least two exponent digits, so 1e-7 comes out as "1e-07" (n=5)
    // and the 0 is dropped to give "1e-7". "1.5e-10" has no leading zero in its exponent and is
    // left alone.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --res.ptr;
    }
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  out.append(buf, res.ptr);
}

void Writer::String(std::string_view s) { AppendQuoted(out_, s); }

void Writer::Int(int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Double(double v) {
  // null keeps the output well-formed JSON, and ok() reports that the value was lost.
  if (!std::isfinite(v)) {
    ok_ = false;
    Null();
    return;
  }
  AppendDouble(out_, v);
}

void Writer::Base64(std::span<const uint8_t> data) {
  out_.push_back('"');
  AppendB64(out_, data);
  out_.push_back('"');
}

}  // namespace protocol::json
