/*
 * Decodes UTF-8 one sequence at a time in DecodeRune, which the other conversions build on.
 * ValidUTF8 and ToValidUTF8 walk a string with it, ToUTF16 splits runes into one or two units, and
 * FromUTF16 rejoins surrogate pairs and writes runes with AppendRune. A malformed byte always
 * yields U+FFFD with length 1, so every walk advances.
 */
#include "internal/base/utf8.h"

namespace base {

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size() - i;
  unsigned char c0 = p[i];
  if (c0 < 0x80) return {c0, 1};
  // The bound is tested before the byte is read, so a sequence cut short by the end of s is an
  // error and not a read past it.
  auto cont = [&](size_t k) { return k < n && (p[i + k] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[i + 1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
    // Checked after assembly: E0 80 80 gives 0, which is overlong, and ED A0 80 gives 0xD800, a
    // surrogate; both are errors.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
    // F4 90 80 80 assembles to 0x110000 and is refused.
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    // An encoded U+FFFD (EF BF BD) decodes to kRuneError with length 3, so only length 1 marks a
    // bad byte.
    if (r == kRuneError && len == 1) return false;
    i += len;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [r, len] = DecodeRune(s, i);
    if (r == kRuneError && len == 1) {
      AppendRune(out, kRuneError);
    } else {
      // Valid sequences keep their original bytes; a bad byte grows to three, so the reserve
      // covers only valid input.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    i += n;
    // For U+1F600, 0xF600 splits into 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  auto high = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto low = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char32_t r = s[i];
    if (high(s[i]) && i + 1 < s.size() && low(s[i + 1])) {
      // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and ++i consumes the
      // low unit.
      r = 0x10000 + ((char32_t(s[i]) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
      ++i;
    }
    AppendRune(out, r);  // a lone surrogate is written as U+FFFD
  }
  return out;
}

std::u16string CutUTF16(std::u16string_view s, size_t max) {
  if (s.size() <= max) return std::u16string(s);
  size_t n = max;
  // s[n] is in range because s.size() > max here. For "a" D83D DE00 with max 2, the cut moves to 1
  // and gives "a".
  if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF && s[n] >= 0xDC00 && s[n] <= 0xDFFF) --n;
  return std::u16string(s.substr(0, n));
}

}  // namespace base
