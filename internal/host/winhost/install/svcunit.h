// The service as a systemd unit on this platform: the unit file's text and where it lives.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/host/winhost/install/svcmgr.h"

namespace winhost {

inline constexpr char kUnitFile[] = "brindlemark-host.service";
inline constexpr char kRecoveryDropIn[] = "herstel.conf";
inline constexpr size_t kMaxUnitSize = 16384;
// The folder of the unit file (an absolute path; tests point it at a scratch folder), else
// /etc/systemd/system.
inline constexpr char kUnitDirEnv[] = "BRINDLEMARK_UNIT_DIR";
// A D-Bus address at which the service manager answers in place of the system bus (tests).
inline constexpr char kServiceBusEnv[] = "BRINDLEMARK_SERVICE_BUS";
// The environment that makes the installed program run as the service.
inline constexpr char kServiceRoleEnv[] = "BRINDLEMARK_SERVICE=1";

// The service manager's watchdog: the service says it is alive (WATCHDOG=1) while its loops make
// progress, a quarter of this apart, and the manager restarts it when no sign came for this long. Far
// above anything a loaded machine makes a loop wait, and it never runs while the service starts or stops
// (the manager watches only a running service) nor while an update is swapped (on a task of its own).
inline constexpr int kWatchdogSec = 60;

std::string unitDir();

// The unit file for the settings; fails for a text that a unit file cannot carry (a line end).
base::Result<std::string> renderUnit(const ServiceConfig& cfg);
// The settings read back from a unit file written by renderUnit.
base::Result<ServiceConfig> parseUnit(std::string_view text);
// The drop-in with the restart settings.
std::string renderRecovery(const Recovery& r);

}  // namespace winhost
