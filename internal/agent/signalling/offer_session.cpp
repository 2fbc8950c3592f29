/*
 * Implements the media-less BasicSession, the duration text used in session-log entries, and the
 * default session factory, which hands over to the WebRTC one. End runs its sequence once:
 * optionally tell the server, log, notify the user, clear the session from the run, cancel the
 * run, and only then set done_ and wake every waiter. Ended and WaitEnded both read done_ under
 * mu_, so a waiter never sees the end before the run was cancelled.
 */
#include "internal/agent/signalling/offer_session.h"

#include <fmt/format.h>

#include "internal/agent/session/rtc_session.h"
#include "internal/agent/signalling/run.h"
#include "internal/agent/session/session_log.h"
#include "internal/protocol/b64.h"

namespace agent {

// Rounds to the nearest second: 3,723,400 ms becomes 3,723,900 / 1000 = 3723 s, so h=1, m=2, s=3
// and "1h2m3s"; 59,499 ms gives 59 and "59s"; negative durations clamp to "0s".
std::string SessionDuration(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) ms = 0;
  int64_t s = (ms + 500) / 1000;
  int64_t h = s / 3600, m = (s % 3600) / 60;
  s %= 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

base::Status BasicSession::Start() { return base::Fail("deze build kan nog geen sessie opzetten"); }

bool BasicSession::Ended() const {
  std::lock_guard g(mu_);
  return done_;
}

bool BasicSession::WaitEnded(std::stop_token st) {
  std::unique_lock g(mu_);
  // Returns false when st is stopped before done_ is set.
  return cv_.wait(g, st, [&] { return done_; });
}

void BasicSession::End(std::string_view localReason, bool tellServer) {
  // call_once makes repeated or concurrent Ends do nothing after the first, whatever their
  // arguments.
  std::call_once(endOnce_, [&] {
    verified_.store(false);
    if (tellServer) (void)host_.SendRecord(protocol::msg::kEnd, req_.sid.span(), protocol::End{.reason = "sessie beëindigd"});
    const auto& v = req_.verified;
    LogEntry e{.Operator = v.op.id,
               .Credential = v.credential.label,
               .Mode = v.descriptor.mode,
               .Outcome = std::string(kOutcomeEnded),
               .Detail = std::string(localReason),
               .SessionID = protocol::EncodeB64(v.descriptor.session_id.span())};
    // A duration is logged only for a session that started, since startedAt_ is set together with
    // started_.
    bool started = started_.load();
    if (started) e.Duration = SessionDuration(base::SystemClock().Mono() - startedAt_);
    if (host_.Opts().Log) host_.Opts().Log->Add(std::move(e));
    host_.Out().Write(fmt::format("De sessie is beëindigd ({}).\n", localReason));
    if (started) {
      host_.Opts().UI->SessionEnded(localReason);
    } else {
      host_.Opts().UI->Status("Het verzoek van ZEPHORIN is ingetrokken.");
    }
    // Clearing and cancelling come before done_ is set, because a waiter woken by done_ may let
    // the run and the host go away at once.
    host_.ClearActive(this);
    // The run is cancelled before the end is announced: whoever waits for the end may let the run, and
    // with it the host, go away at once.
    host_.CancelRun();
    {
      std::lock_guard g(mu_);
      done_ = true;
    }
    cv_.notify_all();
  });
}

SessionFactory DefaultSessionFactory() { return WebRTCSessionFactory(); }

void PrepareDefaultSessions() { PrepareWebRTCSessions(); }

}  // namespace agent
