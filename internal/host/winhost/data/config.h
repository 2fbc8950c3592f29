// The stored server configuration, host.json in the data folder, and the rule for server URLs.
#pragma once

#include <optional>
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

// What host.json gave: the server to connect to, and why the built-in default server is used in place
// of the stored one, unless that is because there is no host.json.
struct configRead {
  std::string server;
  std::optional<base::Error> problem;
};
// Reads host.json as a small file that someone else may control (base::ReadSmallFile: no blocking
// open, no link, a regular file only, a bounded read). The built-in default server whenever host.json
// is missing, unreadable, not a regular file, too large, malformed or holds a URL that ValidServer
// refuses.
configRead readConfig();
// The server alone.
std::string loadConfig();

}  // namespace winhost
