// Help codes: an 8-digit code that an operator gives a customer instead of the 16-character
// installation code. The server tells which installation code belongs to it by redirecting the
// code's lookup to the installation link, whose path carries the installation code.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/httpc/lookup.h"

namespace agent {

// The server's answer 429: too many codes were tried.
extern const base::Error ErrTooManyCodes;  // "er zijn te veel codes geprobeerd"

inline constexpr base::Duration kCodeLookupTimeout = std::chrono::seconds(15);

struct CodeLookupOptions {
  base::Duration timeout = kCodeLookupTimeout;  // the whole request, the name lookup included
  // Tests only: trust this CA file instead of the system's store.
  std::string caFile;
  const base::Clock* clock = &base::SystemClock();
  // Tests only: the name lookup; empty: the system's resolver.
  httpc::Lookup lookup = {};
};

// The 8 digits of a typed help code (blanks, hyphens, full stops and no-break spaces between them
// are ignored); second is whether the text is such a code.
std::pair<std::string, bool> NormalizeHelpCode(std::string_view text);

// The lookup address of a server's WebSocket URL: http for ws, https for wss, the same host and
// port, the path /code; "ongeldig serveradres" for anything else.
base::Result<std::string> codeURL(std::string_view serverURL);

// Posts the help code to the server's lookup address without following a redirect; gives the path
// of a 303's location on the same host, or empty (unknown, used or expired code, or a text that is
// no help code: then nothing is sent). ErrTooManyCodes for 429, "code opzoeken: ..." otherwise.
base::Result<std::string> lookupCode(std::stop_token stop, std::string_view serverURL, std::string_view helpCode,
                                     const CodeLookupOptions& opts = {});

// The installation code that the help code leads to, or empty when there is none.
base::Result<std::string> ResolveInstallCode(std::stop_token stop, std::string_view serverURL,
                                             std::string_view helpCode, const CodeLookupOptions& opts = {});

// Offered for tests: whether a redirect's location (absolute, or relative: then always) names the
// server that was asked, given by its lookup address.
bool sameServer(std::string_view location, std::string_view asked);

}  // namespace agent
