/*
 * Installs, updates, restarts and removes the service through the ServiceManager that
 * installSystem connects to. Install connects, takes the installation lock, stops any existing
 * service, places the program and folders (PlaceFiles), sets the service's settings and access
 * list (Configure), tries recovery actions, the event source and the Ctrl+Alt+Del policy as
 * warnings only, and starts the service. While an update is under way, a failure in the file or
 * configuration steps starts again a service that ran before. Uninstall stops and deletes the
 * service, then undoes the registrations and removes the program file and, when empty, its folder.
 */
#include "internal/host/winhost/install/install.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/host/winhost/data/dirsec.h"
#include "internal/host/winhost/install/installdir.h"
#include "internal/host/winhost/install/instlock.h"
#include "internal/host/winhost/install/protect.h"
#include "internal/host/winhost/logs/eventlog.h"
#include "internal/host/winhost/service/sas.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/system/reg.h"

namespace winhost {

namespace {

// Gives "prefix: inner", e.g. "servicebeheer (start als Administrator): Operation not permitted".
base::Error Wrapped(const base::Error& inner, std::string_view prefix) { return base::Wrap(inner, prefix); }

base::Result<std::unique_ptr<ServiceManager>> Connect(const installSystem& sys) {
  auto m = sys.connect();
  if (!m) return std::unexpected(Wrapped(m.error(), "servicebeheer (start als Administrator)"));
  return m;
}

base::Result<std::unique_ptr<Service>> OpenService(ServiceManager& m) {
  auto s = m.Open(kServiceName);
  // The manager's own text follows the prefix: "service niet gevonden: de service bestaat niet".
  if (!s) return std::unexpected(Wrapped(s.error(), "service niet gevonden"));
  return s;
}

// Steps 3 to 10: the program and both folders, up to their audit.
base::Status PlaceFiles(agent::Writer& out, const installSystem& sys) {
  // Failing here returns before any folder is touched.
  auto self = sys.self();
  if (!self) return std::unexpected(self.error());
  const std::string dir = InstallDir();
  const std::string exe = installedExe();
  // Runs before the folder is created or hardened, so a refused folder, such as one that is a link
  // elsewhere, gets nothing written to it.
  if (auto st = checkInstallDir(dir); !st) return st;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(fmt::format("{}: {}", dir, ec.message()));
  if (auto st = HardenDir(dir, true); !st) return std::unexpected(Wrapped(st.error(), "installatiemap beveiligen"));
  // What installations killed part way left; none is under way beside this one (the lock is held).
  removeKilledCopies(exe);
  // A program already running from the installed path, even reached by a different spelling such
  // as a "/./" path, is not copied over itself.
  if (!sameFile(*self, exe)) {
    if (auto st = LockSelf(); !st) return st;
    if (auto st = copySelf(exe); !st) return st;
  }
  // Existing files in the data folder survive; an update keeps host.json as it was.
  if (auto st = recreateDataDir(LogDir(), kDataDirSDDL, out); !st) return std::unexpected(Wrapped(st.error(), "datamap"));
  if (auto st = HardenDir(LogDir(), false); !st) return std::unexpected(Wrapped(st.error(), "datamap beveiligen"));
  // A last check of all three paths; any failure ends Install before the service's settings
  // change.
  for (const std::string& p : {dir, exe, LogDir()}) {
    if (auto st = CheckDir(p); !st) return std::unexpected(Wrapped(st.error(), "installatie afgebroken (T16)"));
  }
  return {};
}

// Steps 11 and 12: the service's settings and its access list.
base::Status Configure(ServiceManager& m, std::unique_ptr<Service>& svc, const ServiceConfig& want) {
  // An existing service keeps the settings the manager reports and only these six fields are
  // replaced.
  if (svc) {
    auto cfg = svc->Config();
    if (!cfg) return std::unexpected(cfg.error());
    ServiceConfig next = *cfg;
    next.program = want.program;
    next.autoStart = want.autoStart;
    next.delayedStart = want.delayedStart;
    next.account = want.account;
    next.displayName = want.displayName;
    next.description = want.description;
    if (auto st = svc->SetConfig(next); !st) return std::unexpected(Wrapped(st.error(), "service bijwerken"));
    // A refused access list leaves an existing service in place; Install then restarts it if it
    // ran before.
    if (auto st = svc->RestrictControl(); !st) return std::unexpected(Wrapped(st.error(), "rechten van de service"));
    return {};
  }
  auto created = m.Create(kServiceName, want);
  if (!created) return std::unexpected(created.error());
  if (auto st = (*created)->RestrictControl(); !st) {
    (void)(*created)->Delete();
    return std::unexpected(Wrapped(st.error(), "rechten van de service"));
  }
  // Handed to the caller only after both steps succeed, for Install's later recovery and start
  // calls.
  svc = std::move(*created);
  return {};
}

}  // namespace

installSystem defaultInstallSystem() {
  installSystem s;
  // connect and clock keep the defaults declared in installSystem.
  s.self = ownPath;
  return s;
}

base::Status stopService(Service& svc, const base::Clock& clock) {
  auto state = svc.State();
  if (!state) return std::unexpected(state.error());
  // Already stopped: no stop request is sent.
  if (*state == ServiceState::Stopped) return {};
  // A stop already pending is waited for without sending a new one.
  if (*state != ServiceState::StopPending) {
    if (auto st = svc.Stop(); !st) return std::unexpected(Wrapped(st.error(), "stoppen"));
  }
  // Sleeps come only between polls, so the wait lasts 49 × 200 ms = 9.8 s: a stop taking 9 s is
  // seen on poll 45 at 9.0 s, one taking 11 s fails. A poll that errors counts as not stopped.
  for (int i = 0; i < kStopPolls; ++i) {
    auto s = svc.State();
    if (s && *s == ServiceState::Stopped) return {};
    if (i + 1 < kStopPolls) clock.Sleep(kStopPollInterval, {});
  }
  return base::Fail("de service stopt niet binnen 10 seconden");
}

base::Status Install(agent::Writer& out, const installSystem& sys) {
  // Connects before taking the lock, so missing rights fail without touching the lock; the lock is
  // held in lock until this call returns.
  auto m = Connect(sys);
  if (!m) return std::unexpected(m.error());
  auto lock = lockInstallation();
  if (!lock) return std::unexpected(lock.error());
  std::unique_ptr<Service> svc;
  bool wasRunning = false;
  // An Open failure is not an error here: it means a new installation.
  if (auto opened = (*m)->Open(kServiceName)) {
    svc = std::move(*opened);
    auto before = svc->State();
    // StopPending counts as running, and a state that cannot be read counts as not running, so no
    // restart is tried for it.
    wasRunning = before && *before != ServiceState::Stopped;
    // A failed stop returns directly: the service has not been changed, so there is nothing to
    // restore.
    if (auto st = stopService(*svc, *sys.clock); !st) return st;
    out.Write("Bestaande installatie gevonden; die wordt bijgewerkt.\n");
  }
  const bool existing = svc != nullptr;
  // An update that fails from here on would leave the PC without its service: the service that ran
  // before is started again.
  auto restoreOnFailure = [&](base::Status st) -> base::Status {
    // Only a service that existed and ran is restarted; a failed restart is a warning and the
    // original error is still returned.
    if (!st && existing && wasRunning) {
      if (auto started = svc->Start(); !started) {
        out.Write(fmt::format("Let op: service niet opnieuw gestart: {}\n", started.error().Text()));
      }
    }
    return st;
  };
  if (auto st = PlaceFiles(out, sys); !st) return restoreOnFailure(st);
  if (auto st = Configure(**m, svc, installConfig(installedExe())); !st) return restoreOnFailure(st);
  // These three steps are best effort: each failure writes a "Let op" line and the installation
  // goes on.
  if (auto st = svc->SetRecovery(installRecovery()); !st) {
    out.Write(fmt::format("Let op: herstelacties niet ingesteld: {}\n", st.error().Text()));
  }
  if (auto st = registerEventSource(); !st) {
    out.Write(fmt::format("Let op: bron {} in het Windows-logboek niet geregistreerd: {}\n", kEventSourceName,
                          st.error().Text()));
  }
  if (auto msg = allowSAS(reg::kLocalMachine, kSASPolicyKey, sasRecordPath()); msg) {
    out.Write(*msg + "\n");
  } else {
    out.Write(fmt::format("Let op: Ctrl+Alt+Del op afstand niet ingeschakeld: {}\n", msg.error().Text()));
  }
  // A failed start is not restored: the new settings stay and the error gets the prefix.
  if (auto st = svc->Start(); !st) return std::unexpected(Wrapped(st.error(), "geïnstalleerd, maar niet gestart"));
  out.Write(fmt::format("Geïnstalleerd in {} en gestart; start voortaan vanzelf met Windows. Log: {}\n",
                        installedExe(), LogDir() + "/host.log"));
  return {};
}

base::Status RestartService(const installSystem& sys) {
  auto m = Connect(sys);
  if (!m) return std::unexpected(m.error());
  auto svc = OpenService(**m);
  if (!svc) return std::unexpected(svc.error());
  // Start is tried only once the service has stopped, or was already stopped.
  if (auto st = stopService(**svc, *sys.clock); !st) return st;
  return (*svc)->Start();
}

base::Status Uninstall(agent::Writer& out, const installSystem& sys) {
  auto m = Connect(sys);
  if (!m) return std::unexpected(m.error());
  auto lock = lockInstallation();
  if (!lock) return std::unexpected(lock.error());
  auto svc = OpenService(**m);
  if (!svc) return std::unexpected(svc.error());
  // A service that will not stop is still deleted; the failure only becomes a warning.
  if (auto st = stopService(**svc, *sys.clock); !st) {
    out.Write(fmt::format("Let op: {}; de service wordt toch verwijderd.\n", st.error().Text()));
  }
  // A refused delete ends removal before any registration or file is changed.
  if (auto st = (*svc)->Delete(); !st) return st;
  (void)removeEventSource();
  if (auto msg = restoreSAS(reg::kLocalMachine, kSASPolicyKey, sasRecordPath()); !msg) {
    out.Write(fmt::format("Let op: instelling voor Ctrl+Alt+Del niet teruggezet: {}\n", msg.error().Text()));
  } else if (!msg->empty()) {
    out.Write(*msg + "\n");
  }
  const std::string exe = installedExe();
  // A program that is already gone (ENOENT) gives no warning.
  if (::unlink(exe.c_str()) != 0 && errno != ENOENT) {
    out.Write(fmt::format("Let op: {} niet verwijderd: {}\n", exe, std::strerror(errno)));
  }
  ::rmdir(InstallDir().c_str());  // only when empty; a folder that still holds files stays
  out.Write(fmt::format("Verwijderd. Het log blijft staan in {}\n", LogDir()));
  return {};
}

}  // namespace winhost
