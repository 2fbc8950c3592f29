// The session log: who was let in, who was refused and when sessions ended. One JSON object per
// line in an append-only file, mirrored as a line on the console and through a hook; lines older
// than the retention period are removed by a daily prune.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/agent/writer.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/protocol/json.h"

namespace agent {

inline constexpr std::string_view kOutcomeAccepted = "geaccepteerd";
inline constexpr std::string_view kOutcomeRefused = "geweigerd";
inline constexpr std::string_view kOutcomeEnded = "beëindigd";
inline constexpr std::string_view kOutcomePrivacy = "privacymodus";

inline constexpr std::string_view kModeAttended = "attended";
inline constexpr std::string_view kModeUnattended = "unattended";

// The entries held in memory.
inline constexpr size_t kSessionLogMemory = 1000;
// Once the file would reach this size, refusals are no longer written to it.
inline constexpr int64_t kSessionLogCap = int64_t{16} << 20;
// Lines older than this are pruned.
inline constexpr base::Duration kSessionLogRetention = std::chrono::hours(365 * 24);

// The reason and detail of the one line written in place of the first refusal that no longer fits.
inline constexpr std::string_view kLogFullReason = "log_full";
inline constexpr std::string_view kLogFullDetail = "het logboek is vol; verdere weigeringen staan niet in dit bestand";

struct LogEntry {
  std::string Time{};  // set by Add: UTC, RFC 3339, whole seconds
  std::string Operator{};
  std::string Credential{};
  std::string Mode{};  // "unattended" or "attended"; empty is logged as "attended"
  std::string Outcome{};
  std::string Reason{};
  std::string Check{};
  std::string Detail{};
  std::string SessionID{};  // unpadded base64url
  std::string Duration{};   // such as 1h2m3s

  static constexpr auto members = std::tuple{
      protocol::member("time", &LogEntry::Time),
      protocol::member("operator", &LogEntry::Operator),
      protocol::member("credential", &LogEntry::Credential),
      protocol::member("mode", &LogEntry::Mode),
      protocol::member("outcome", &LogEntry::Outcome),
      protocol::member("reason", &LogEntry::Reason, protocol::omitempty),
      protocol::member("check", &LogEntry::Check, protocol::omitempty),
      protocol::member("detail", &LogEntry::Detail, protocol::omitempty),
      protocol::member("session_id", &LogEntry::SessionID, protocol::omitempty),
      protocol::member("duration", &LogEntry::Duration, protocol::omitempty),
  };

  bool operator==(const LogEntry&) const = default;
};

class SessionLog {
 public:
  using Hook = std::function<void(const LogEntry&)>;

  // A log that keeps entries in memory and on the console only.
  SessionLog(std::shared_ptr<Writer> out, const base::Clock& clock);
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Installs or replaces the hook. It is called for every entry after the log's lock was released,
  // on the task that added the entry.
  void SetHook(Hook hook);

  // Logs one entry: time and mode are filled in here.
  void Add(LogEntry e);

  struct Pruned {
    int removed = 0;
    std::optional<base::Error> err;
  };
  // The daily clean-up: removes lines older than the retention period and reopens the file.
  Pruned Prune();

  // Closes the file; later entries reach memory, console and hook only.
  base::Status Close();

  // The newest entries, oldest first.
  std::vector<LogEntry> Entries() const;

 private:
  friend std::unique_ptr<SessionLog> openSessionLog(std::string path, std::shared_ptr<Writer> out,
                                                    const base::Clock& clock);
  base::Status OpenFileLocked();
  void WriteLocked(std::string_view bytes);

  mutable std::mutex mu_;
  int fd_ = -1;
  std::shared_ptr<Writer> out_;
  const base::Clock* clock_;
  Hook hook_;
  std::string path_;
  int64_t size_ = 0;
  bool full_ = false;
  std::deque<LogEntry> entries_;
};

// Opens the log at path (created with its folders when missing) after pruning it. Never fails:
// problems are reported on out and the log then works without a file. An empty path gives a log
// without a file.
std::unique_ptr<SessionLog> openSessionLog(std::string path, std::shared_ptr<Writer> out, const base::Clock& clock);

// Removes the lines of the log file at path whose time lies before cutoff and gives their number.
// Lines that cannot be read as entries are kept. A missing file removes nothing.
base::Result<int> PruneSessionLogFile(const std::string& path, base::Time cutoff);

}  // namespace agent
