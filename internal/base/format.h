// Text forms shared by every module's messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// A text in double quotes with double quotes, backslashes and non-printable characters written as
// backslash escapes (\n, \t, \xNN for a byte that is not UTF-8, \uNNNN, \UNNNNNNNN).
std::string Quote(std::string_view s);

// The text as one line that shows only what it says: the escapes of Quote for non-printable
// characters and bytes that are not UTF-8, everything else (quotes and backslashes too) unchanged,
// without quotes around it.
std::string EscapeUnprintable(std::string_view s);

// Lower-case hexadecimal digits of a byte string ("%x").
std::string Hex(std::span<const uint8_t> bytes);
std::string Hex(std::string_view bytes);

// An integer in hexadecimal with the prefix 0x ("%#x"); 0 is written "0x0".
std::string HexInt(uint64_t v);

// A duration with unit letters, largest unit first, leading zero units left out:
// "0s", "1.5s", "16s", "1m0s", "1h0m0s", "250ms", "1.5µs", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
