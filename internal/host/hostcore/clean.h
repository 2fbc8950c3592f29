// Text cleaning for the service's own logs (host.log and the event log).
#pragma once

#include <string>
#include <string_view>

namespace hostcore {

// Longest cleaned text in bytes; a longer one is cut and ends in "…".
inline constexpr size_t kCleanMax = 300;

// Control characters (U+0000..U+001F, U+007F..U+009F) become blanks, bytes that are not UTF-8 become
// U+FFFD, and a result longer than 300 bytes is cut to at most 300 bytes with "…" added. The cut
// falls on a character boundary, so the result is always valid UTF-8.
std::string Clean(std::string_view text);

// Cuts text to at most max bytes on a character boundary and adds "…" when anything was cut.
// text must be valid UTF-8.
std::string CutText(std::string text, size_t max);

// The cleaned texts of the update and rollback events.
std::string UpdatedText(std::string_view previous, std::string_view next);
std::string RolledBackText(std::string_view previous, std::string_view failed);

}  // namespace hostcore
