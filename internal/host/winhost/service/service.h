// The service control manager's side of the service on this platform: the program runs as a
// foreground daemon whose signals become change requests and whose reports go to the service
// manager's notification socket.
#pragma once

#include "internal/base/service_env.h"
#include "internal/host/winhost/service/handler.h"

namespace winhost {

// Set (to anything) by the unit, or by a test, when the program is to run as the service.
using base::kServiceEnv;

// The name of the one thread that takes the service's signals.
inline constexpr char kSignalThreadName[] = "signalen";

// Whether the process was started as the service.
bool startedAsService();

// The dispatcher: runs h.Execute with SIGTERM and SIGINT as Stop, SIGUSR1 as user control 200 and
// SIGUSR2 as a session change whose event number is the signal's queued value. Status reports go to
// the manager's notification socket (READY=1 at Running, STOPPING=1 at StopPending, STATUS= with each;
// notifyManager), and while the manager's watchdog watches the service, WATCHDOG=1 as long as its loops
// make progress (watchdog.h); a thread for that which the system refuses fails the start with
// kTaskExitCode. Gives the process
// exit status: the service-specific code, or 0; when the network task was left running, it ends the
// process itself with that status, destroying nothing. Call it before any thread is started, so that
// every thread inherits the blocked signals.
int RunService(handler h);

}  // namespace winhost
