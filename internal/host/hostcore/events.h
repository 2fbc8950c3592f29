// The event-log entries that mirror the session log and report updates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/session/session_log.h"

namespace hostcore {

// Event ids.
inline constexpr uint32_t kEventStarted = 101;     // information: a session was accepted
inline constexpr uint32_t kEventRefused = 102;     // warning: a refusal, or the summary of suppressed ones
inline constexpr uint32_t kEventEnded = 103;       // information: any other session-log outcome
inline constexpr uint32_t kEventUpdated = 104;     // information
inline constexpr uint32_t kEventRolledBack = 105;  // warning
inline constexpr uint32_t kEventPrivacy = 107;     // warning: the privacy screen was used

// Longest event text in bytes; a longer one is cut and ends in "…".
inline constexpr size_t kEventTextMax = 2000;

struct Event {
  uint32_t id = 0;
  bool warning = false;
  std::string text;
};

// The event for one session-log entry: a header chosen by the outcome, then one line per non-empty
// value, each the separator, a label, ": " and the cleaned value.
Event EventFor(std::string_view sep, const agent::LogEntry& e);

// The text of the summary event for refusals that were not reported one by one.
std::string SuppressedText(int64_t count);

}  // namespace hostcore
