// The service's self-update: the update task, the program swap, and the trial of a new version that
// is put back to the previous one when it does not stay up.
//
// The service start calls atStart once (before the network task starts) and, for a trial start,
// confirm 10 minutes later; the network task calls cleanupOldExe and then runs updateLoop on a thread
// of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/httpc/client.h"
#include "internal/protocol/bundle.h"
#include "internal/protocol/json_record.h"
#include "internal/trust/policy.h"

namespace winhost {

class Log;
class events;

// Fixed values of the update task and the trial.
inline constexpr base::Duration kUpdateFirstWait = std::chrono::seconds(300);
inline constexpr base::Duration kUpdateInterval = std::chrono::seconds(21600);
inline constexpr base::Duration kUpdateSessionWait = std::chrono::seconds(600);
inline constexpr int kTrialStarts = 3;
inline constexpr base::Duration kTrialTime = std::chrono::minutes(10);
inline constexpr size_t kMaxMarkerSize = 4096;
inline constexpr char kProduct[] = "brindlemark-host";
inline constexpr char kPublisher[] = "ZEPHORIN";

// The content of the marker file "update-bezig.json".
struct pendingUpdate {
  std::string From;  // the version that ran when the update was installed
  std::string To;    // the version the update installed
  int64_t Starts = 0;  // starts of the new version counted so far
  std::string At;    // when it was installed (UTC, RFC 3339 with seconds)

  static constexpr auto members =
      std::tuple{protocol::member("van", &pendingUpdate::From), protocol::member("naar", &pendingUpdate::To),
                 protocol::member("starts", &pendingUpdate::Starts), protocol::member("op", &pendingUpdate::At)};
};

// What atStart found.
enum class startKind {
  none = 0,        // nothing to do
  trial = 1,       // the new version runs on trial: confirm it after kTrialTime
  rolledBack = 2,  // the previous program is back: log, warn and end the process (exit code 3)
  previous = 3,    // the previous version runs again
};

struct startResult {
  startKind kind = startKind::none;
  std::optional<pendingUpdate> record;
  std::optional<base::Error> err;  // to be logged; the start goes on
};

// The service start's line about what atStart found and did, for the running version; empty when
// there is nothing to tell. After a rollback the start ends the process (exit code 3).
std::string startLine(const startResult& r, const std::string& running);

// The files the trial works on: the data folder and the installed program. Derived from the
// program's name without its ".exe" (if it has one): the previous program (".oud"), the failed one
// (".mislukt"), each with the same extension; the marker and the skip file in the data folder.
// Tests only: called after each step of a program swap that changed the disk; false stops the swap
// there and leaves everything as it is, as a power cut would.
using afterStepFunc = std::function<bool()>;

struct rollbackPaths {
  std::string dir;
  std::string target;
  afterStepFunc afterStep = {};  // of the rollback: its marker's write and each step of its swap

  std::string previousExe() const;
  std::string failedExe() const;
  std::string marker() const;
  std::string skipFile() const;

  base::Status markPending(const std::string& from, const std::string& to, base::Time at) const;
  void clearPending() const;
  // No marker: no record and no error.
  base::Result<std::optional<pendingUpdate>> loadPending() const;
  startResult atStart(const std::string& running) const;
  // Puts the previous program back and records rec's version as skipped. Before its first step the
  // marker holds rec with a count beyond the trial's, written through, so that the start after a
  // power cut at any step finishes the rollback or records the version as skipped.
  base::Status rollback(const pendingUpdate& rec) const;
  base::Result<bool> confirm(const std::string& running) const;
  // Whether version was rolled back before and must not be installed again.
  bool skipped(const std::string& version) const;
};

// The data folder and the installed program.
rollbackPaths defaultRollbackPaths();

// The download folder "update" in the data folder.
std::string updateDir();

// The manifest's address on the server of the WebSocket URL: http(s), the same host and port, the
// path /update/manifest.json.
base::Result<std::string> manifestURL(const std::string& serverURL);

// Moves a file over another (the swap's last step); the default is moveWriteThrough.
using moveFunc = std::function<base::Status(const std::string& from, const std::string& to)>;

// Swaps the installed program (which may be running) for the downloaded file, through target +
// ".nieuw": the running program is kept under its backup name (previousExe) by a second name made
// first, and the new one then takes the program's name in one step, so that the name always holds a
// program that starts. move takes the new program to its place (tests make it fail).
base::Status installUpdate(const std::string& download, const std::string& target, const moveFunc& move = {},
                           const afterStepFunc& afterStep = {});

// Deletes a previous program left over from an update when no trial is under way.
void cleanupOldExe(Log* log);
void cleanupOldExe(const rollbackPaths& paths, Log* log);

// The clock of the update task and of the trial: the system's. It is defined alone in
// update_clock.cpp, so that a test build of the program can link a faster one in its place.
const base::Clock& updateClock();

// What the update task works with. The first five come from the network task; the rest have
// defaults for the service and are set by tests.
struct updateEnv {
  // The bundle holder: the current verified bundle, or none while no bundle was accepted.
  std::function<std::shared_ptr<const protocol::Bundle>()> bundle;
  // Whether a remote session runs (the host platform's InSession).
  std::function<bool()> inSession;
  events* ev = nullptr;
  Log* log = nullptr;
  // Ends the process with exit code 3, so that the service manager starts the new program.
  std::function<void()> restart;

  // The lowest bundle serial accepted; none: the stored one (loadSerial).
  std::function<uint64_t()> minSerial;
  // The trust policy for the bundle's freshness; none: the built-in root, minSerial and the system clock.
  std::function<trust::Policy()> policy;
  const base::Clock* clock = &updateClock();
  std::string version;      // empty: the program's version
  std::string runningExe;   // empty: this process's program
  std::optional<rollbackPaths> paths;  // none: defaultRollbackPaths()
  std::string downloadDir;  // empty: updateDir()
  std::optional<httpc::Client> client;  // none: the default client
};

// The update task; returns when stop is requested, when it cannot run at all, or after a swap (having
// called restart).
void updateLoop(std::stop_token stop, const std::string& serverURL, const updateEnv& env);

}  // namespace winhost
