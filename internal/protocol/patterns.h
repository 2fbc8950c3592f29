// The fixed patterns that identifiers, host names, ports and codes from outside must match.
// Each is a whole-text, case-sensitive match; the expressions are compiled once and shared.
#pragma once

#include <string_view>

namespace protocol {

// Operator ids: a lower-case letter or digit, then up to 31 of a-z, 0-9, '_' and '-'.
bool MatchIdentifier(std::string_view s);
// DNS host names in lower case: dot-separated labels of 1 to 63 characters, no leading or trailing '-'.
bool MatchHostName(std::string_view s);
// A decimal port without leading zero, 1 to 5 digits (so 1..99999).
bool MatchPort(std::string_view s);
// An installation code: exactly 16 characters of a-z and 2-7.
bool MatchInstallCode(std::string_view s);

}  // namespace protocol
