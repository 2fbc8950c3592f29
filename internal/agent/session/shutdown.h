// The right to shut the machine down, which the process must hold before it asks for a restart.
#pragma once

#include "internal/base/error.h"

namespace agent {

// Enables the shutdown privilege of this process; the system's error is given unchanged.
base::Status EnableShutdownPrivilege();

}  // namespace agent
