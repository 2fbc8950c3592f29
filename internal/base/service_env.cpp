/*
 * Tells whether an environment entry is one of seven service-only variables. It compares the text
 * before the first '=', or the whole entry when there is none.
 */
#include "internal/base/service_env.h"

#include <algorithm>
#include <array>

namespace base {

bool ServiceOnlyEnv(std::string_view entry) {
  static constexpr std::array<std::string_view, 7> kNames = {
      kServiceEnv, "NOTIFY_SOCKET", "WATCHDOG_PID", "WATCHDOG_USEC", "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"};
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::ranges::find(kNames, name) != kNames.end();
}

}  // namespace base
