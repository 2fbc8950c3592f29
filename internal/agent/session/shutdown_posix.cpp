// Here a process needs no privilege of its own to ask for a restart: the request itself is what the
// system checks.
#include "internal/agent/session/shutdown.h"

namespace agent {

base::Status EnableShutdownPrivilege() { return {}; }

}  // namespace agent
