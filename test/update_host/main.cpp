// A test-only stand-in for the service's start and network task around the self-update: the trial
// check at start, the confirmation after the trial time, the clean-up of an old program and the update
// task, on a clock that runs fast. Built several times with different versions (UPDATE_HOST_VERSION);
// a build with UPDATE_HOST_FAILS ends with exit code 3 right after the start's trial check, as a
// version that never stays up.
//
//   update_host <server wss URL> <CA file> <release key, base64url> <time scale>
//
// The data and program folders come from BRINDLEMARK_PROGRAMDATA and BRINDLEMARK_PROGRAMFILES.
// SIGTERM ends it with exit code 0; a swap or a rollback with exit code 3.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/base/build_settings.h"
#include "internal/host/winhost/folders.h"
#include "internal/host/winhost/log.h"
#include "internal/host/winhost/selfupdate.h"
#include "internal/protocol/b64.h"

#ifndef UPDATE_HOST_VERSION
#define UPDATE_HOST_VERSION ""
#endif

namespace {

// Real time, with every duration divided by the scale: the waits of hours take seconds.
class FastClock final : public base::Clock {
 public:
  explicit FastClock(int scale) : scale_(scale) {}
  base::Time Now() const override { return base::SystemClock().Now(); }
  base::Duration Mono() const override { return base::SystemClock().Mono() * scale_; }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st, base::Duration d,
               const std::function<bool()>& pred) const override {
    return base::SystemClock().WaitFor(lk, cv, st, d / scale_, pred);
  }

 private:
  int scale_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fmt::print(stderr, "usage: update_host <server> <ca file> <release key> <time scale>\n");
    return 2;
  }
  const std::string version = *UPDATE_HOST_VERSION ? UPDATE_HOST_VERSION : base::build::kVersion;
  FastClock clock(std::atoi(argv[4]));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto lg = winhost::OpenLogIn(winhost::LogDir(), clock);
  if (!lg) {
    fmt::print(stderr, "log: {}\n", lg.error().Text());
    return 1;
  }
  winhost::Log* log = lg->get();
  log->Printf("start {}", version);

  const winhost::rollbackPaths paths = winhost::defaultRollbackPaths();
  auto start = paths.atStart(version);
  log->Printf("proef {}{}", static_cast<int>(start.kind), start.err ? ": " + start.err->Text() : "");
  if (start.kind == winhost::startKind::rolledBack) return 3;
#ifdef UPDATE_HOST_FAILS
  return 3;
#endif

  std::stop_source stop;
  std::jthread confirmer;
  if (start.kind == winhost::startKind::trial) {
    confirmer = std::jthread([&, st = stop.get_token()] {
      if (!clock.Sleep(winhost::kTrialTime, st)) return;
      auto ok = paths.confirm(version);
      log->Printf("bevestigd {} {}", version, ok && *ok);
    });
  }
  winhost::cleanupOldExe(paths, log);

  auto key = protocol::DecodeB64(argv[3]);
  auto bundle = std::make_shared<protocol::Bundle>();
  bundle->serial = 10;
  bundle->issued_at = clock.Now().Add(-std::chrono::hours(24));
  bundle->expires_at = clock.Now().Add(std::chrono::hours(24 * 30));
  bundle->release_keys = std::vector{protocol::ReleaseKey{"r1", "Ed25519", key ? *key : protocol::Bytes()}};

  winhost::updateEnv env;
  env.bundle = [bundle] { return bundle; };
  env.inSession = [] { return false; };
  env.log = log;
  env.restart = [&] {
    log->Print("herstart");
    std::_Exit(3);
  };
  env.clock = &clock;
  env.version = version;
  env.client = httpc::Client{.timeout = std::chrono::seconds(60), .caFile = argv[2]};

  std::jthread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stop.request_stop();
  });
  winhost::updateLoop(stop.get_token(), argv[1], env);
  log->Print("klaar");
  return 0;
}
