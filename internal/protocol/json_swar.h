// Eight bytes at a time: the word tests the JSON reader and writer use to skip plain runs of text.
#pragma once

#include <cstdint>

namespace protocol::json::swar {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Whether any byte of x is below n (n <= 128); exact for the question "any", not for which.
constexpr uint64_t HasLess(uint64_t x, uint8_t n) { return (x - kOnes * n) & ~x & kHigh; }
// Whether any byte of x equals b.
constexpr uint64_t HasByte(uint64_t x, uint8_t b) {
  uint64_t y = x ^ (kOnes * b);
  return (y - kOnes) & ~y & kHigh;
}

}  // namespace protocol::json::swar
