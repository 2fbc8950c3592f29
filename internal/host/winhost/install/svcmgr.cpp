/*
 * Builds the settings and the restart policy that installation writes for the service: the given
 * program started automatically and delayed under the fixed account, and restarted after each
 * failure.
 */
#include "internal/host/winhost/install/svcmgr.h"

namespace winhost {

using namespace std::chrono_literals;

ServiceConfig installConfig(const std::string& program) {
  return ServiceConfig{.program = program,
                       .displayName = kServiceDisplayName,
                       .description = kServiceDescription,
                       .autoStart = true,
                       .delayedStart = true,
                       .account = kServiceAccount};
}

Recovery installRecovery() { return Recovery{.restarts = {5s, 5s, 30s}, .resetAfter = 86400s}; }

}  // namespace winhost
