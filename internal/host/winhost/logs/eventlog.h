// The system event log: the service's event source and the writer that mirrors the session log
// into it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/agent/session/session_log.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/host/hostcore/limiter.h"
#include "internal/host/winhost/logs/log.h"

namespace winhost {

inline constexpr char kEventSourceName[] = "Brindlemark";

enum class EventType { Error, Warning, Information };
std::string_view EventTypeName(EventType t);  // "error", "warning", "information"

// An open event source. Each event carries exactly one text.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual base::Status Report(EventType type, uint32_t id, std::string_view text) = 0;
};

// Opens the event source for writing. On this platform events go to syslog under the source's name,
// the id and type in front of the text; when BRINDLEMARK_EVENTLOG_FILE names a file they are appended
// to it instead, one JSON object per line: {"id":102,"type":"warning","text":"..."}.
inline constexpr char kEventLogFileEnv[] = "BRINDLEMARK_EVENTLOG_FILE";
base::Result<std::unique_ptr<EventSource>> openEventSource();

// Registers the source with the event log (the installer does this); a source that is registered
// already counts as success.
base::Status registerEventSource();
// Removes the registration (the uninstaller does this); a source that is not registered counts as
// success.
base::Status removeEventSource();

// The session-log hook and the update events. Serialises entries from every thread; takes the text
// log's lock only inside its own, for its failure lines.
class events {
 public:
  // el may be null: a writer without a source drops every event. lg may be null.
  events(Log* lg, std::unique_ptr<EventSource> el, const base::Clock& clock = base::SystemClock());

  // Mirrors one session-log entry (installed as the session log's hook).
  void write(const agent::LogEntry& e);
  // Event 104: an update was installed.
  void updated(std::string_view previous, std::string_view next);
  // Event 105: a failed trial was rolled back.
  void rolledBack(std::string_view previous, std::string_view failed);
  // Closes the source; later calls do nothing.
  void close();

 private:
  void report(EventType type, uint32_t id, std::string_view text);  // under mu_; logs a failure

  std::mutex mu_;
  std::unique_ptr<EventSource> el_;
  Log* lg_;
  hostcore::RejectLimiter lim_;
  const base::Clock& now_;
};

// Opens the event source; when that fails, logs "Windows-logboek niet te openen: %v; sessies staan
// alleen in sessies.log" and gives a writer without source.
std::unique_ptr<events> openEvents(Log* lg);

}  // namespace winhost
