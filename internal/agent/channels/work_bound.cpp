#include "internal/agent/channels/work_bound.h"

#include <fmt/format.h>

namespace agent {

workBound& channelWork() {
  // Never destroyed: a thread still waiting on a file system at the process's end gives its place back
  // to it.
  static workBound* const b = new workBound(kMaxChannelWork);
  return *b;
}

std::string workRefusal(const workBound& b) {
  return fmt::format("{} bestandsbewerkingen en shells wachten nog op het systeem (grens {})", b.used(), b.limit());
}

}  // namespace agent
