// The stored server configuration, host.json in the data folder, and the rule for server URLs.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace winhost {

// Largest host.json that is read.
inline constexpr size_t kMaxConfigSize = 4096;

// Whether url may be used as the server: wss to any host, or ws to this machine only (localhost,
// 127.0.0.1 or [::1]); no user information; the scheme is compared without regard to case.
bool ValidServer(std::string_view url);

// Stores the server for the service (written by enrolment): checks the URL, makes the data folder
// safe and replaces host.json.
base::Status WriteConfig(std::string_view server);

// The server the service connects to: the stored one, or the built-in default server whenever
// host.json is missing, unreadable, too large, malformed or holds a URL that ValidServer refuses.
std::string loadConfig();

}  // namespace winhost
