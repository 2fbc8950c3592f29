// The environment of the service's own process: what makes the program the service, and what else is
// meant for that process alone. The programs it starts (the session helper, the operator's shell) inherit
// the rest of its environment, never these.
#pragma once

#include <string_view>

namespace base {

// Set (to anything) by the unit, or by a test, when the program is to run as the service.
inline constexpr char kServiceEnv[] = "BRINDLEMARK_SERVICE";

// Whether an environment entry ("NAME=value") is for the service's own process alone: its role, and what
// the service manager tells that process (its notification socket, its watchdog, the sockets it passes).
bool ServiceOnlyEnv(std::string_view entry);

}  // namespace base
