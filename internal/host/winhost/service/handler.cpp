#include "internal/host/winhost/service/handler.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/winplat/overlay.h"
#include "internal/base/build_settings.h"
#include "internal/base/thread.h"
#include "internal/host/winhost/install/protect.h"
#include "internal/host/winhost/logs/eventlog.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/service/helperproc.h"
#include "internal/host/winhost/service/hostplatform.h"
#include "internal/host/winhost/service/launch.h"
#include "internal/host/winhost/service/network.h"
#include "internal/host/winhost/service/safeboot.h"
#include "internal/host/winhost/service/supervisor.h"
#include "internal/host/winhost/update/selfupdate.h"

namespace winhost {

std::string sessionChangeName(uint32_t event) {
  static constexpr const char* kNames[] = {
      "console verbonden", "console losgekoppeld", "extern verbonden", "extern losgekoppeld", "aangemeld",
      "afgemeld",          "vergrendeld",          "ontgrendeld",      "externe besturing gewijzigd",
  };
  if (event >= 1 && event <= 9) return kNames[event - 1];
  return fmt::format("gebeurtenis {}", event);
}

namespace {

std::function<void(std::stop_token)> settleSystemUpdate(std::shared_ptr<Log> lg) {
  const rollbackPaths paths = defaultRollbackPaths();
  const std::string running = base::build::kVersion;
  const startResult r = paths.atStart(running);
  if (r.err) lg->Printf("update bij de start: {}", r.err->Text());
  if (auto line = startLine(r, running); !line.empty()) lg->Print(line);
  if (!r.record) return {};
  switch (r.kind) {
    case startKind::trial:
      return [paths, running, lg](std::stop_token st) {
        if (!updateClock().Sleep(kTrialTime, st)) return;
        auto c = paths.confirm(running);
        if (!c) {
          lg->Printf("update bevestigen: {}", c.error().Text());
        } else if (*c) {
          lg->Printf("update naar {} bevestigd; de vorige versie is opgeruimd", running);
        }
      };
    case startKind::rolledBack: {
      auto ev = openEvents(lg.get());
      ev->rolledBack(r.record->From, r.record->To);
      ev->close();
      lg->Close();
      // The service manager's recovery starts the program that was put back.
      std::_Exit(3);
    }
    case startKind::previous:
    case startKind::none:
      break;
  }
  return {};
}

}  // namespace

handler::handler() {
  openLog = []() -> base::Result<std::shared_ptr<Log>> {
    auto lg = OpenLog();
    if (!lg) return std::unexpected(lg.error());
    return std::shared_ptr<Log>(std::move(*lg));
  };
  safeBootCleanup = [](Log* lg) { systemSafeBoot(lg).cleanup(); };
  ownPath = winhost::ownPath;
  newKillJob = winhost::newKillJob;
  settleUpdate = settleSystemUpdate;
  newHostPlatform = [](Log* lg) {
    return winhost::newHostPlatform(
        hostPlatformOptions{.log = lg, .privacySupported = winplat::PrivacySupported(), .uploads = uploadsDir()});
  };
  runNetwork = [](std::stop_token st, std::shared_ptr<hostPlatform> plat, std::shared_ptr<Log> lg) {
    winhost::runNetwork(st, std::move(plat), std::move(lg), networkSettings{});
  };
}

executeResult handler::Execute(const std::vector<std::string>& /*args*/, agent::Chan<changeRequest>& requests,
                               const std::function<void(svcStatus)>& report) {
  report({svcState::StartPending, 0});

  auto opened = openLog();
  if (!opened) return {true, 1};
  const std::shared_ptr<Log> lg = *opened;

  safeBootCleanup(lg.get());

  auto exe = ownPath();
  if (!exe) {
    lg->Printf("eigen pad onbekend: {}", exe.error().Text());
    lg->Close();
    return {true, 2};
  }
  auto job = newKillJob();
  if (!job) {
    lg->Printf("job-object: {}", job.error().Text());
    lg->Close();
    return {true, 3};
  }

  auto confirm = settleUpdate(lg);

  // The log is the platform's too: the restart handler writes its lines there.
  auto plat = newHostPlatform(lg.get());

  supervisor sup(*exe, lg, *job, plat);
  if (configureSupervisor) configureSupervisor(sup);

  // Without a thread for the network task or the supervisor the service cannot do its work: the start
  // fails with its code (4), and the service manager starts it again.
  const auto noTask = [&](std::string_view name, const base::Error& err) {
    lg->Printf("starten mislukt: taak niet te starten ({}): {}", name, err.Text());
    (*job)->close();
    lg->Close();
    return executeResult{true, kTaskExitCode};
  };
  std::stop_source netStop;
  auto netDone = std::make_shared<onceSignal>();
  auto netTask = base::StartThread([run = runNetwork, st = netStop.get_token(), plat, lg, netDone] {
    run(st, plat, lg);
    netDone->set();
  });
  if (!netTask) return noTask("netwerk", netTask.error());
  std::jthread net = std::move(*netTask);

  lg->Printf("Brindlemark Host {} gestart (ontwikkelbuild, spike fase 3)", base::build::kVersion);

  auto supStart = base::StartThread([&sup] { sup.run(); });
  if (!supStart) {
    netStop.request_stop();
    const bool left = !netDone->waitFor(*clock, kNetworkStopWait);
    left ? net.detach() : net.join();
    auto r = noTask("supervisor", supStart.error());
    r.taskLeft = left;
    return r;
  }
  std::jthread supTask = std::move(*supStart);

  // Without its thread the update is not confirmed in this run: the version stays on trial.
  std::jthread confirmTask;
  if (confirm) {
    if (auto t = base::StartThread(std::move(confirm))) {
      confirmTask = std::move(*t);
    } else {
      lg->Printf("update bevestigen: taak niet te starten: {}; de versie blijft op proef", t.error().Text());
    }
  }

  report({svcState::Running, kAcceptStop | kAcceptShutdown | kAcceptSessionChange});

  // On the way out: the network task (waited for at most 5 s), the supervisor when still running,
  // the job and the log.
  bool netLeft = false;
  const auto finish = [&] {
    netStop.request_stop();
    if (netDone->waitFor(*clock, kNetworkStopWait)) {
      net.join();
    } else {
      // It holds what it uses; the process ends soon after, without destructors (RunService).
      net.detach();
      netLeft = true;
    }
    if (supTask.joinable()) {
      sup.stop();
      supTask.join();
    }
    (*job)->close();
    if (confirmTask.joinable()) {
      confirmTask.request_stop();
      confirmTask.join();
    }
    lg->Close();
  };

  for (;;) {
    auto req = requests.Recv(std::stop_token{});
    if (!req) {
      // The dispatcher has gone: end as after Stop, without its report.
      finish();
      return {false, 0, netLeft};
    }
    switch (req->cmd) {
      case kCtlInterrogate:
        report(req->current);
        break;
      case kCtlSessionChange:
        lg->Printf("sessiewijziging: {}", sessionChangeName(req->eventType));
        sup.kick();
        break;
      case kCtlMove: {
        ipc::Command move;
        move.Op = "beweeg";
        (void)sup.command(std::move(move));
        break;
      }
      case kCtlStop:
      case kCtlShutdown:
        report({svcState::StopPending, 0});
        sup.stop();
        supTask.join();  // it ends once its helper is stopped (or given up after 5 s)
        lg->Printf("Brindlemark Host gestopt");
        finish();
        return {false, 0, netLeft};
      default:
        lg->Printf("onbekende serviceopdracht {} genegeerd", req->cmd);
        break;
    }
  }
}

}  // namespace winhost
