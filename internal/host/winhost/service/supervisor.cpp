/*
 * Keeps one helper process in the active console session. The run loop launches it, watches for
 * its end or a change of console session, retries failed launches with a doubling back-off and
 * passes queued commands to it. Other threads reach the loop only through the shared inbox (kick,
 * command, stop), and a helper's end signal reaches it through the same inbox by a weak pointer.
 * Session lookup, launch, platform attachment and clock are members set in the constructor that
 * tests can replace before run; done is set when run returns.
 */
#include "internal/host/winhost/service/supervisor.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/service/hostplatform.h"
#include "internal/host/winhost/service/launch.h"
#include "internal/host/winhost/system/console.h"

namespace winhost {

supervisor::supervisor(std::string exe, std::shared_ptr<Log> log, std::shared_ptr<killJob> job,
                       std::shared_ptr<hostPlatform> plat)
    : exe_(std::move(exe)), log_(std::move(log)), job_(std::move(job)), plat_(std::move(plat)) {
  consoleSession = activeConsoleSession;
  launch = [this](uint32_t session) -> base::Result<std::shared_ptr<supervisedHelper>> {
    // The real launch uses exe, job, log and platform, and turns the result into the shared
    // pointer that the loop and the platform both hold.
    auto h = launchHelper(exe_, session, *job_, log_, plat_);
    if (!h) return std::unexpected(h.error());
    return std::shared_ptr<supervisedHelper>(std::move(*h));
  };
  attach = [this](std::shared_ptr<hostcore::Helper> h) {
    // Without a platform, attachment is skipped.
    if (plat_) plat_->setHelper(std::move(h));
  };
}

void supervisor::kick() {
  {
    std::lock_guard g(in_->mu);
    in_->kicked = true;
  }
  in_->cv.notify_all();
}

bool supervisor::command(ipc::Command cmd) {
  {
    std::lock_guard g(in_->mu);
    // At most four commands wait; a fifth is refused and dropped, and the caller gets false.
    if (in_->cmds.size() >= kSupervisorCommands) return false;
    in_->cmds.push_back(std::move(cmd));
  }
  in_->cv.notify_all();
  return true;
}

void supervisor::stop() {
  {
    std::lock_guard g(in_->mu);
    in_->stopped = true;
  }
  in_->cv.notify_all();
}

void supervisor::stopHelper(std::shared_ptr<supervisedHelper>& cur) {
  if (!cur) return;
  // Kills the helper, then waits up to kHelperStopWait for its exit signal. A helper that does not
  // end is only logged; the reference is dropped anyway.
  cur->kill();
  if (!cur->done().waitFor(*clock, kHelperStopWait)) log_->Printf("helper {} stopt niet", cur->pid());
  // The helper's own tasks keep what they still use; the exit waiter outlives this reference.
  cur.reset();
  attach(nullptr);
}

void supervisor::run() {
  std::shared_ptr<supervisedHelper> cur;
  // Failed launches wait 1, 2, 4, 8 and 16 s, then 30 s for every further failure, until a helper
  // reports.
  base::Duration backoff = kLaunchBackoffFirst;
  std::optional<base::Duration> earliest;  // monotonic time of the next launch attempt
  base::Duration nextTick = clock->Mono() + kSupervisorTick;

  const auto failed = [&](uint32_t session, const base::Error& err) {
    log_->Printf("helper in sessie {} niet te starten: {} (opnieuw over {})", session, err.Text(),
                 base::FormatDuration(backoff));
    // The next attempt comes no earlier than now plus the current back-off, which then doubles up
    // to the maximum.
    earliest = clock->Mono() + backoff;
    backoff = std::min(backoff * 2, kLaunchBackoffMax);
  };

  // Busy from here to the first wait, and from each wake-up to the next.
  mark_.Busy();
  for (;;) {
    const uint32_t active = consoleSession();

    if (cur) {
      // A helper that has reported is a launch that worked.
      if (cur->reported()) backoff = kLaunchBackoffFirst;
      if (cur->done().isSet()) {
        // One that ended before its first report counts as a failed launch, so that a helper
        // that dies at start is retried with the back-off and not in a tight loop.
        const bool early = !cur->reported();
        const uint32_t session = cur->session(), pid = cur->pid();
        stopHelper(cur);
        if (early) failed(session, base::Error(fmt::format("helper {} stopte voor zijn eerste statusbericht", pid)));
      } else if (cur->session() != active) {
        log_->Printf("actieve sessie is nu {}; helper in sessie {} stopt", active, cur->session());
        stopHelper(cur);
      }
    }

    // Session 0 and kNoSession never get a helper, and a launch waits until earliest has passed.
    if (!cur && active != 0 && active != kNoSession && (!earliest || clock->Mono() >= *earliest)) {
      auto h = launch(active);
      if (!h) {
        failed(active, h.error());
      } else {
        cur = std::move(*h);
        earliest.reset();
        log_->Printf("helper {} gestart in sessie {}", cur->pid(), active);
        attach(cur);
        // The watcher holds only a weak pointer to the inbox, so a helper that ends after the
        // supervisor is gone wakes nothing; otherwise its end ends the wait below at once.
        cur->done().watch([in = std::weak_ptr<inbox>(in_)] {
          if (auto p = in.lock()) p->wake();
        });
      }
    }

    std::optional<ipc::Command> cmd;
    bool stopNow = false;
    {
      std::unique_lock lk(in_->mu);
      auto ready = [&] {
        return in_->stopped || !in_->cmds.empty() || in_->kicked || (cur && cur->done().isSet()) ||
               clock->Mono() >= nextTick;
      };
      const base::Duration left = nextTick - clock->Mono();
      mark_.Idle();
      // left is clamped to zero when the tick is already due.
      clock->WaitFor(lk, in_->cv, std::stop_token{}, std::max(left, base::Duration(0)), ready);
      mark_.Busy();
      // Takes one event per round, in this order: stop, then one command, then a kick. Further
      // commands stay queued and end the next wait at once, and a kick seen together with a
      // command stays set and does the same.
      if (in_->stopped) {
        stopNow = true;
      } else if (!in_->cmds.empty()) {
        cmd = std::move(in_->cmds.front());
        in_->cmds.pop_front();
      } else if (in_->kicked) {
        in_->kicked = false;
      }
    }
    const base::Duration now = clock->Mono();
    while (nextTick <= now) nextTick += kSupervisorTick;

    // Stop comes first: the helper is stopped and detached before done is set, and commands still
    // queued are not sent.
    if (stopNow) {
      stopHelper(cur);
      mark_.Idle();
      done_.set();
      return;
    }
    if (cmd) {
      if (!cur) {
        // A command with no helper running is logged and dropped, not kept for the next helper.
        log_->Printf("opdracht {}: er draait geen helper", base::Quote(cmd->Op));
      } else if (auto st = cur->Send(*cmd); !st) {
        log_->Printf("opdracht {} niet verstuurd: {}", base::Quote(cmd->Op), st.error().Text());
      } else {
        log_->Printf("opdracht {} naar helper {}", base::Quote(cmd->Op), cur->pid());
      }
    }
  }
}

}  // namespace winhost
