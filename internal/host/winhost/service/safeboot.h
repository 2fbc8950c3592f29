// The operator's restart, normally or into safe mode with networking, and the clean-up that brings
// the machine back to a normal boot afterwards.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/host/winhost/system/system.h"
#include "internal/protocol/json.h"

namespace winhost {

class Log;

// The registry key that lets the service run in safe mode with networking, and the one the system
// sets only while it runs in safe mode.
inline constexpr char kSafeBootServiceKey[] = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\BrindlemarkHost";
inline constexpr char kSafeBootOptionKey[] = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Option";
// The state file in the data folder.
inline constexpr char kSafeBootStateFile[] = "veilige-modus.json";

// veilige-modus.json.
struct safeBootState {
  std::string guid;
  std::string at;
  std::string paused;
  static constexpr auto members = std::tuple{
      protocol::member("guid", &safeBootState::guid), protocol::member("at", &safeBootState::at),
      protocol::member("paused", &safeBootState::paused, protocol::omitempty)};
};

// The first braced boot-entry identifier in text ("" when none), and whether text is exactly one.
std::string findBootEntryID(std::string_view text);
bool isBootEntryID(std::string_view text);

// The preparation of a safe-mode restart and its reversal. Every system call goes through the
// function fields, so tests can replace them.
struct safeBoot {
  std::function<ToolRun(std::string_view tool, const std::vector<std::string>& args)> run;
  std::function<base::Status()> setReg;
  std::function<base::Status()> delReg;
  std::function<bool()> inSafeMode;
  std::string statePath;
  std::function<void(std::string_view)> log;
  const base::Clock* clock = &base::SystemClock();
  // The SystemDrive environment variable ("" when unset).
  std::function<std::string()> systemDrive;

  // bcdedit.exe with args; on failure "bcdedit <first argument>: <error>: <output, trimmed>".
  base::Result<std::string> bcd(const std::vector<std::string>& args) const;
  base::Status prepare() const;
  void undo(std::string_view id) const;
  void cleanup() const;
  void cleanupNow() const;

 private:
  base::Status writeState(const safeBootState& s) const;
};

// The safe-boot operations on this system, logging into log (may be null).
safeBoot systemSafeBoot(Log* log);

// The restart handler of the service's platform: "normal" or "safe".
struct restartHandler {
  std::function<safeBoot()> makeSafeBoot;
  std::function<base::Status()> enableShutdownPrivilege;
  std::function<base::Status(const ShutdownRequest&)> shutdown;
  std::function<void(std::string_view)> log;

  base::Status operator()(std::string_view mode) const;
};
restartHandler systemRestartHandler(Log* log);

// The message shown with the restart, and its reason code (planned).
inline constexpr char kRestartMessage[] = "ZEPHORIN herstart deze pc op afstand (Brindlemark).";
inline constexpr uint32_t kRestartReasonPlanned = 0x80000000u;

}  // namespace winhost
