/*
 * Tokenizes one JSON text for the typed decoders, keeping a cursor into the input and the first
 * failure description. String scanning finds quotes, backslashes and control bytes sixteen or
 * eight bytes at a time, then validates escapes; unescaping happens separately, only when a string
 * has escapes. Numbers and literals are checked against the JSON grammar and returned as source
 * text, SkipValue walks any value with an explicit stack, and NextMember/NextElement drive object
 * and array loops in the codec. Failures record only their first description, while
 * PrependPath/PrependIndex build the location as the failing reads unwind.
 */
#include "internal/protocol/json_lexer.h"

#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/protocol/json_swar.h"

namespace protocol::json {

namespace {

using swar::HasByte;
using swar::HasLess;
using swar::kHigh;

// The first quote, backslash or control byte at or after p, or end.
const char* FindStringSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // With unsigned min, min(x, 0x1F) equals x exactly when x is at most 0x1F, so this flags control
  // bytes without a signed compare.
  const __m128i below = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(x, below), x));  // x <= 0x1F, unsigned
    int mask = _mm_movemask_epi8(hit);
    // The lowest set mask bit is the first flagged byte in the block.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  // The word loop only skips blocks with no flagged byte; on a hit it stops and the byte loop
  // below finds the exact position.
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if (HasLess(x, 0x20) | HasByte(x, '"') | HasByte(x, '\\')) break;
    p += 8;
  }
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits starting at i, or -1 when they run past the end or any is not hex; e.g. "00e9"
// gives 233.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexVal(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Lexer::Fail(std::string description) {
  // Only the first failure is kept, so the innermost cause survives as outer reads fail in turn.
  if (err_.empty()) err_ = std::move(description);
  return false;
}

bool Lexer::FailWith(const base::Error& cause) {
  if (!err_.empty()) return false;
  err_ = cause.Text();
  cause_ = cause;
  has_cause_ = true;
  return false;
}

void Lexer::PrependPath(std::string_view key) {
  // A key joins a following index directly and a following key with a dot: failing at c, then
  // index 2, then b, then a yields "c", "[2].c", "b[2].c", "a.b[2].c".
  if (path_.empty() || path_[0] == '[') {
    path_.insert(0, key);
  } else {
    path_.insert(0, std::string(key) + ".");
  }
}

void Lexer::PrependIndex(size_t index) {
  if (!path_.empty() && path_[0] != '[') path_.insert(0, ".");
  path_.insert(0, fmt::format("[{}]", index));
}

bool Lexer::FailUnexpected(std::string_view expecting) {
  if (pos_ >= s_.size()) return Fail(fmt::format("onverwacht einde van de invoer, verwacht {}", expecting));
  // At the very start, a UTF-8 byte-order mark gets its own description instead of a generic
  // unexpected byte.
  if (pos_ == 0 && s_.substr(0, 3) == "\xEF\xBB\xBF") return Fail("byte-order mark aan het begin van de invoer");
  return Fail(fmt::format("onverwacht teken {} op positie {}, verwacht {}", base::Quote(s_.substr(pos_, 1)), pos_,
                          expecting));
}

// Leaves pos_ just past the closing quote on success; on failure pos_ points at the offending byte
// or the input's end.
bool Lexer::ScanString(std::string_view& contents, bool& escaped) {
  if (pos_ >= s_.size() || s_[pos_] != '"') return FailUnexpected("een string");
  const char* begin = s_.data() + pos_ + 1;
  const char* end = s_.data() + s_.size();
  const char* p = begin;
  escaped = false;
  for (;;) {
    p = FindStringSpecial(p, end);
    if (p == end) {
      pos_ = s_.size();
      return Fail("onverwacht einde van de invoer in een string");
    }
    char c = *p;
    if (c == '"') break;
    // Each escape is only validated here; escaped tells the caller that Unescape must still build
    // the value.
    if (c == '\\') {
      escaped = true;
      if (p + 1 == end) {
        pos_ = s_.size();
        return Fail("onverwacht einde van de invoer in een string");
      }
      char e = p[1];
      if (e == 'u') {
        if (Hex4(s_, static_cast<size_t>(p - s_.data()) + 2) < 0) {
          pos_ = static_cast<size_t>(p - s_.data());
          return Fail(fmt::format("ongeldige \\u-escape op positie {}", pos_));
        }
        p += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p += 2;
      } else {
        pos_ = static_cast<size_t>(p - s_.data());
        return Fail(fmt::format("ongeldige escape op positie {}", pos_));
      }
      continue;
    }
    // Any other byte FindStringSpecial stops at is below 0x20, which JSON forbids raw inside
    // strings.
    pos_ = static_cast<size_t>(p - s_.data());
    return Fail(fmt::format("stuurteken in een string op positie {}", pos_));
  }
  contents = std::string_view(begin, static_cast<size_t>(p - begin));
  pos_ = static_cast<size_t>(p - s_.data()) + 1;
  return true;
}

bool Lexer::Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // Copies each run up to the next backslash in one append, then handles one escape; ScanString
    // guarantees a character follows every backslash.
    size_t j = in.find('\\', i);
    if (j == std::string_view::npos) j = in.size();
    out.append(in.substr(i, j - i));
    if (j == in.size()) break;
    char e = in[j + 1];
    i = j + 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Cannot be -1 here, since ScanString already checked the four hex digits.
        char32_t r = static_cast<char32_t>(Hex4(in, i));
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate joins a following low one; alone it stands for U+FFFD.
          if (i + 6 <= in.size() && in[i] == '\\' && in[i + 1] == 'u') {
            int lo = Hex4(in, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + static_cast<char32_t>(lo - 0xDC00);
              i += 6;
            } else {
              r = base::kRuneError;
            }
          } else {
            r = base::kRuneError;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = base::kRuneError;
        }
        base::AppendRune(out, r);
        break;
      }
      default:
        return Fail("ongeldige escape");  // ScanString refused these already
    }
  }
  return true;
}

bool Lexer::ReadString(std::string& out) {
  std::string_view contents;
  bool escaped;
  if (!ScanString(contents, escaped)) return false;
  if (escaped) {
    if (!Unescape(contents, out)) return false;
  } else {
    out.assign(contents);
  }
  // Lenient reads replace invalid UTF-8 after unescaping, so both raw bytes and escapes yield
  // valid text.
  if (lenient_ && !base::ValidUTF8(out)) out = base::ToValidUTF8(out);
  return true;
}

bool Lexer::ReadStringView(std::string_view& out, std::string& scratch) {
  std::string_view contents;
  bool escaped;
  if (!ScanString(contents, escaped)) return false;
  // The input is returned as a view only when no unescaping or UTF-8 repair is needed; otherwise
  // out points into scratch, valid only until scratch changes.
  if (!escaped && (!lenient_ || base::ValidUTF8(contents))) {
    out = contents;
    return true;
  }
  if (escaped) {
    if (!Unescape(contents, scratch)) return false;
  } else {
    scratch.assign(contents);
  }
  if (lenient_ && !base::ValidUTF8(scratch)) scratch = base::ToValidUTF8(scratch);
  out = scratch;
  return true;
}

bool Lexer::ReadNumber(std::string_view& text) {
  size_t start = pos_;
  size_t i = pos_;
  const size_t n = s_.size();
  auto bad = [&] {
    pos_ = i;
    return Fail(fmt::format("ongeldig getal op positie {}", start));
  };
  if (i < n && s_[i] == '-') ++i;
  if (i >= n || !IsDigit(s_[i])) return bad();
  // A leading zero takes no further digits, so "0123" reads as "0" and the caller fails on the '1'
  // that follows.
  if (s_[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(s_[i])) ++i;
  }
  // A fraction or exponent needs at least one digit, so "1." and "1e+" fail with pos_ at the
  // missing digit.
  if (i < n && s_[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s_[i])) return bad();
    while (i < n && IsDigit(s_[i])) ++i;
  }
  if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
    ++i;
    if (i < n && (s_[i] == '+' || s_[i] == '-')) ++i;
    if (i >= n || !IsDigit(s_[i])) return bad();
    while (i < n && IsDigit(s_[i])) ++i;
  }
  text = s_.substr(start, i - start);
  pos_ = i;
  return true;
}

bool Lexer::ReadLiteral(std::string_view word) {
  // substr clamps at the end, so a truncated word such as "tru" fails instead of reading past the
  // input.
  if (s_.substr(pos_, word.size()) != word) {
    return Fail(fmt::format("ongeldig woord op positie {}, verwacht {}", pos_, word));
  }
  pos_ += word.size();
  return true;
}

bool Lexer::SkipValue() {
  // One byte per open container: '{' or '['.
  std::string stack;
  for (;;) {
    // A value is expected here.
    char c = Peek();
    bool scalar = true;
    switch (c) {
      case '{':
        Bump();
        if (Peek() == '}') {
          Bump();
          break;
        }
        if (stack.size() >= kMaxSkipDepth) return Fail("JSON te diep genest");
        stack.push_back('{');
        scalar = false;
        break;
      case '[':
        Bump();
        if (Peek() == ']') {
          Bump();
          break;
        }
        if (stack.size() >= kMaxSkipDepth) return Fail("JSON te diep genest");
        stack.push_back('[');
        scalar = false;
        break;
      case '"': {
        std::string_view contents;
        bool escaped;
        if (!ScanString(contents, escaped)) return false;
        break;
      }
      case 't':
        if (!ReadLiteral("true")) return false;
        break;
      case 'f':
        if (!ReadLiteral("false")) return false;
        break;
      case 'n':
        if (!ReadLiteral("null")) return false;
        break;
      default: {
        if (c == '-' || IsDigit(c)) {
          std::string_view num;
          if (!ReadNumber(num)) return false;
          break;
        }
        return FailUnexpected("een waarde");
      }
    }
    // A container was opened, so the loop continues to read its first value; for an object its key
    // and colon are consumed here first.
    if (!scalar) {
      // An object just opened: its first member name follows.
      if (stack.back() == '{') {
        std::string_view contents;
        bool escaped;
        if (Peek() != '"') return FailUnexpected("een sleutel");
        if (!ScanString(contents, escaped)) return false;
        if (Peek() != ':') return FailUnexpected("':'");
        Bump();
      }
      continue;
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      // An empty stack means the outermost value is complete; the cursor stays right after it.
      if (stack.empty()) return true;
      char d = Peek();
      char close = stack.back() == '{' ? '}' : ']';
      if (d == close) {
        Bump();
        stack.pop_back();
        continue;
      }
      if (d != ',') return FailUnexpected(stack.back() == '{' ? "',' of '}'" : "',' of ']'");
      Bump();
      if (stack.back() == '{') {
        std::string_view contents;
        bool escaped;
        if (Peek() != '"') return FailUnexpected("een sleutel");
        if (!ScanString(contents, escaped)) return false;
        if (Peek() != ':') return FailUnexpected("':'");
        Bump();
      }
      break;
    }
  }
}

// Both the first and later calls accept '}', so an empty object and the end of a filled one both
// give kEnd; a comma is required only between members.
Lexer::Next Lexer::NextMember(bool& first, std::string_view& name, std::string& scratch) {
  char c = Peek();
  if (first) {
    first = false;
    if (c == '}') {
      Bump();
      return Next::kEnd;
    }
  } else {
    if (c == '}') {
      Bump();
      return Next::kEnd;
    }
    if (c != ',') {
      FailUnexpected("',' of '}'");
      return Next::kError;
    }
    Bump();
    c = Peek();
  }
  if (c != '"') {
    FailUnexpected("een sleutel");
    return Next::kError;
  }
  // The name may point into scratch, so it is used before the next call reuses scratch.
  if (!ReadStringView(name, scratch)) return Next::kError;
  if (Peek() != ':') {
    FailUnexpected("':'");
    return Next::kError;
  }
  Bump();
  return Next::kItem;
}

Lexer::Next Lexer::NextElement(bool& first) {
  // A ']' ends the array on any call; otherwise the first call returns the first element directly
  // and later calls need a comma first.
  char c = Peek();
  if (c == ']') {
    if (!first) {
      Bump();
      return Next::kEnd;
    }
    first = false;
    Bump();
    return Next::kEnd;
  }
  if (first) {
    first = false;
    return Next::kItem;
  }
  if (c != ',') {
    FailUnexpected("',' of ']'");
    return Next::kError;
  }
  Bump();
  return Next::kItem;
}

bool Lexer::Finish() {
  // Peek skips trailing whitespace; '\0' with pos_ still inside the input means a real NUL byte,
  // which is refused as text after the value.
  if (Peek() == '\0' && pos_ >= s_.size()) return true;
  return Fail(fmt::format("tekst na de waarde op positie {}", pos_));
}

}  // namespace protocol::json
