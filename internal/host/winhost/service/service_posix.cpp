#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <thread>

#include "internal/base/thread.h"
#include "internal/host/winhost/service/service.h"
#include "internal/host/winhost/service/watchdog.h"

namespace winhost {

namespace {

sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

// A report that the manager cannot take within its bound is lost, as one to a manager that is not
// there: the service goes on.
void notify(const svcStatus& s) {
  switch (s.state) {
    case svcState::StartPending:
      (void)notifyManager("STATUS=starten");
      break;
    case svcState::Running:
      (void)notifyManager("READY=1\nSTATUS=actief");
      break;
    case svcState::StopPending:
      (void)notifyManager("STOPPING=1\nSTATUS=stoppen");
      break;
    case svcState::Stopped:
      (void)notifyManager("STATUS=gestopt");
      break;
  }
}

// The signs of life for the manager's watchdog, when it watches the service: none when it does not.
base::Result<std::unique_ptr<watchdog>> startWatchdog() {
  const auto interval = managerWatchdog();
  if (!interval) return nullptr;
  auto dog = std::make_unique<watchdog>(watchdog::options{
      .interval = *interval,
      .notify = [](std::string_view text) { (void)notifyManager(text); },
      .say = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); },
  });
  if (auto st = dog->start(); !st) return std::unexpected(st.error());
  return dog;
}

}  // namespace

bool startedAsService() { return std::getenv(kServiceEnv) != nullptr; }

int RunService(handler h) {
  // A write to a pipe whose reader is gone must fail, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = serviceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Nothing could tell the manager that the service lives: it does not start (no log is open yet), and
  // the service manager starts it again.
  auto dog = startWatchdog();
  if (!dog) {
    std::fprintf(stderr, "starten mislukt: taak niet te starten (waakhond): %s\n", dog.error().Text().c_str());
    return static_cast<int>(kTaskExitCode);
  }

  agent::Chan<changeRequest> requests(64);
  std::atomic<bool> ending{false};
  auto signalTask = base::StartThread([&] {
    // While it waits, the kernel lets this thread take the signals that every thread blocks.
    pthread_setname_np(pthread_self(), kSignalThreadName);
    for (;;) {
      siginfo_t si{};
      const int sig = sigwaitinfo(&set, &si);
      if (ending.load()) return;
      if (sig < 0) continue;
      changeRequest r;
      switch (sig) {
        case SIGTERM:
        case SIGINT:
          r.cmd = kCtlStop;
          break;
        case SIGUSR1:
          r.cmd = kCtlMove;
          break;
        case SIGUSR2:
          r.cmd = kCtlSessionChange;
          r.eventType = si.si_code == SI_QUEUE ? static_cast<uint32_t>(si.si_value.sival_int) : 0;
          break;
        default:
          continue;
      }
      (void)requests.TrySend(r);
    }
  });
  if (!signalTask) {
    // Nothing could stop the service: it does not start (no log is open yet), and the service manager
    // starts it again.
    std::fprintf(stderr, "starten mislukt: taak niet te starten (signalen): %s\n", signalTask.error().Text().c_str());
    return static_cast<int>(kTaskExitCode);
  }
  std::jthread signals = std::move(*signalTask);

  const executeResult res = h.Execute({}, requests, notify);
  notify({svcState::Stopped, 0});

  ending = true;
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();
  dog->reset();
  const int code = res.serviceSpecific ? static_cast<int>(res.exitCode) : 0;
  if (res.taskLeft) {
    // A task that would not stop still runs, and exit() would destroy what it uses (static objects
    // among them) under it. The log is closed; what the standard streams hold is written out.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace winhost
