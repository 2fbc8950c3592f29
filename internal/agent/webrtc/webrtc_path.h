// The network path of a connection in words, for the agent's console output.
#pragma once

#include <string>

#include "internal/agent/webrtc/webrtc.h"

namespace agent {

// "hier <local>, andere kant <remote>" for the succeeded pair (a nominated one preferred), or "" when
// the report has none or its candidates are missing.
std::string describePath(const StatsReport& report);

}  // namespace agent
