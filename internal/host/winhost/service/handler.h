// The service handler: start-up, the control loop and the stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/agent/chan.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace winhost {

class Log;
class hostPlatform;
class killJob;
class supervisor;

// The service name the dispatcher knows the handler under.
inline constexpr char kServiceName[] = "BrindlemarkHost";

// Service states as reported.
enum class svcState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// Controls a service accepts, and the control codes of change requests.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptSessionChange = 0x80;
inline constexpr uint32_t kCtlStop = 1;
inline constexpr uint32_t kCtlInterrogate = 4;
inline constexpr uint32_t kCtlShutdown = 5;
inline constexpr uint32_t kCtlSessionChange = 14;
// The service's own control: the helper makes a test movement of the pointer.
inline constexpr uint32_t kCtlMove = 200;

struct svcStatus {
  svcState state = svcState::Stopped;
  uint32_t accepts = 0;
  bool operator==(const svcStatus&) const = default;
};

// A change request of the service control manager.
struct changeRequest {
  uint32_t cmd = 0;
  uint32_t eventType = 0;  // session changes: the event number
  svcStatus current;       // the status the manager last saw
};

// What Execute ends with: a service-specific exit code, or 0.
struct executeResult {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
  // The network task did not stop in time and still runs: the process must end without destroying
  // what it may use.
  bool taskLeft = false;
  bool operator==(const executeResult&) const = default;
};

// The log name of a session-change event: "console verbonden", ..., "gebeurtenis N".
std::string sessionChangeName(uint32_t event);

// The service-specific code of a start that failed because a thread of the service (its signals, its
// network task, its supervisor) could not be made.
inline constexpr uint32_t kTaskExitCode = 4;

// How long a stopping service waits for its network task.
inline constexpr base::Duration kNetworkStopWait = std::chrono::seconds(5);

// The handler. Every step that reaches the system is a function field with the system's default,
// so that tests can replace it.
struct handler {
  handler();

  std::function<base::Result<std::shared_ptr<Log>>()> openLog;
  // The clean-up after a safe-mode restart.
  std::function<void(Log*)> safeBootCleanup;
  std::function<base::Result<std::string>()> ownPath;
  std::function<base::Result<std::shared_ptr<killJob>>()> newKillJob;
  // Settles an update left pending by the previous run; may give a task that confirms a new version
  // after its trial time (it runs until it is done or stopped), or end the process after a rollback.
  std::function<std::function<void(std::stop_token)>(std::shared_ptr<Log>)> settleUpdate;
  std::function<std::shared_ptr<hostPlatform>(Log*)> newHostPlatform;
  // The network task; returns when st is stopped.
  std::function<void(std::stop_token, std::shared_ptr<hostPlatform>, std::shared_ptr<Log>)> runNetwork;
  // Adjusts the supervisor before it starts (tests give it a launcher and a clock).
  std::function<void(supervisor&)> configureSupervisor;
  const base::Clock* clock = &base::SystemClock();

  // Runs the service until Stop or Shutdown, or until requests is closed. Reports go to report;
  // the dispatcher reports Stopped itself after the return. The arguments are not used.
  executeResult Execute(const std::vector<std::string>& args, agent::Chan<changeRequest>& requests,
                        const std::function<void(svcStatus)>& report);
};

}  // namespace winhost
