// UTF-8 decoding shared by the text filters, the JSON code and the log cleaners, and the conversions
// to and from the UTF-16 of the desktop's texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[i]. Returns (rune, length). An invalid or truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF gives (kRuneError, 1). i must be < s.size().
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);

// Whether s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// Appends the UTF-8 form of r (kRuneError for a surrogate or a value above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// s with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// UTF-16 of s, invalid bytes becoming U+FFFD.
std::u16string ToUTF16(std::string_view s);
// UTF-8 of s, a surrogate that is not part of a pair becoming U+FFFD.
std::string FromUTF16(std::u16string_view s);

// At most max units of s. A cut that would split a surrogate pair is made before the pair, so the
// result never ends in half a character.
std::u16string CutUTF16(std::u16string_view s, size_t max);

}  // namespace base
