// Installing, updating, restarting and removing the service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/agent/writer.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/host/winhost/install/svcmgr.h"

namespace winhost {

// The service manager is polled this many times, this far apart, while a service stops.
inline constexpr int kStopPolls = 50;
inline constexpr std::chrono::milliseconds kStopPollInterval{200};

// What the routines below ask of the system; tests replace parts of it.
struct installSystem {
  std::function<base::Result<std::unique_ptr<ServiceManager>>()> connect = connectServiceManager;
  // The running program's own path.
  std::function<base::Result<std::string>()> self;
  const base::Clock* clock = &base::SystemClock();
};
installSystem defaultInstallSystem();

// Installs the running program as the service or updates the existing installation, writing
// progress lines and "Let op: ..." warnings to out. When an update fails after the running service
// was stopped, the service is started again as it was. Install and Uninstall hold the installation
// lock (instlock.h) from the service manager's connection on: one that finds it held changes nothing.
base::Status Install(agent::Writer& out, const installSystem& sys = defaultInstallSystem());
// Stops and removes the service and the installed program; the data folder stays.
base::Status Uninstall(agent::Writer& out, const installSystem& sys = defaultInstallSystem());
// Stops the service if it runs and starts it again.
base::Status RestartService(const installSystem& sys = defaultInstallSystem());

// Asks the service to stop and waits for it: "stoppen: %w", "de service stopt niet binnen 10
// seconden".
base::Status stopService(Service& svc, const base::Clock& clock);

}  // namespace winhost
