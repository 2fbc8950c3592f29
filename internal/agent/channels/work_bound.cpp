/*
 * Formats the log message given when a workBound refuses new work, showing its used count against
 * its limit.
 */
#include "internal/agent/channels/work_bound.h"

#include <fmt/format.h>

namespace agent {

std::string workRefusal(const workBound& b) {
  return fmt::format("{} bestandsbewerkingen en shells wachten nog op het systeem (grens {})", b.used(), b.limit());
}

}  // namespace agent
