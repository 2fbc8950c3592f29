// Resuming a session on a new connection, and closing the run to fetch a fresh bundle.
#include <algorithm>

#include "internal/agent/signalling/signalling.h"
#include "internal/base/thread.h"

namespace agent {

namespace {

// Waits for d; false when the run stopped or the session ended first.
bool waitDelay(const base::Clock& clock, base::Duration d, std::stop_token run, OfferSession& s) {
  std::stop_source cut;
  std::stop_callback a(run, [&] { cut.request_stop(); });
  // The session's end is only seen by polling its flag in short slices.
  auto slice = std::min<base::Duration>(d, std::chrono::milliseconds(50));
  auto start = clock.Mono();
  while (clock.Mono() - start < d) {
    if (cut.stop_requested() || s.Ended()) return false;
    auto left = d - (clock.Mono() - start);
    clock.Sleep(std::min(slice, left), cut.get_token());
  }
  return !cut.stop_requested() && !s.Ended();
}

}  // namespace

bool Agent::Reconnect(const std::shared_ptr<OfferSession>& s) {
  auto delay = t_.resumeFirstDelay;
  auto runTok = run_.get_token();
  for (;;) {
    if (!waitDelay(clock_, delay, runTok, *s)) return false;
    WsDialOptions dopt{
        .timeout = t_.resumeDial, .readLimit = kReadLimit, .caFile = in_.caFile, .stop = runTok, .clock = &clock_};
    auto dialled = in_.dial(o_.ServerURL, dopt);
    if (delay < t_.resumeMaxDelay) delay = std::min(delay * 2, t_.resumeMaxDelay);
    if (!dialled) continue;
    std::shared_ptr<WsConn> c(std::move(*dialled));

    protocol::Resume rec{.sid = protocol::Bytes(s->SessionID().begin(), s->SessionID().end()),
                         .token = protocol::Bytes(s->ResumeToken().begin(), s->ResumeToken().end())};
    auto d = protocol::EncodeJSON(rec);
    auto text = d ? protocol::MarshalRaw(protocol::msg::kResume, {}, *d) : base::Result<std::string>(std::unexpected(d.error()));
    if (!text) {
      c->Abort();
      continue;
    }

    // One time-out covers the write and the answer; the run's end cuts it short.
    auto deadline = clock_.Mono() + t_.resumeDial;
    std::atomic<bool> answered{false};
    auto guard = base::StartThread([&, c](std::stop_token own) {
      std::stop_source cut;
      std::stop_callback a(own, [&] { cut.request_stop(); });
      std::stop_callback b(runTok, [&] { cut.request_stop(); });
      clock_.Sleep(t_.resumeDial, cut.get_token());
      if (!answered.load()) c->Abort();
    });
    if (!guard) {
      // Without the time-out's thread the answer could be waited for without end: the attempt counts as
      // failed, and the next one comes after the delay.
      o_.Out->Write(fmt::format("Taak niet te starten (hervatten): {}\n", guard.error().Text()));
      c->Abort();
      continue;
    }
    bool ok = false;
    if (c->Write(*text, deadline - clock_.Mono())) {
      auto m = c->Read();
      if (m) {
        auto env = protocol::ParseEnvelope(*m);
        auto want = s->SessionID();
        ok = env && env->t == protocol::msg::kResumed &&
             std::equal(want.begin(), want.end(), env->sid.begin(), env->sid.end());
      }
    }
    answered.store(ok);
    guard->request_stop();
    guard->join();
    if (!ok || runTok.stop_requested()) {
      c->Abort();
      if (runTok.stop_requested()) return false;
      continue;
    }
    ReplaceConn(std::move(c));
    o_.Out->Write("Verbinding met de server hersteld.\n");
    return true;
  }
}

void Agent::RefreshLoop(std::stop_token st, base::Duration interval) {
  auto wait = interval;
  for (;;) {
    if (!clock_.Sleep(wait, st)) return;
    {
      std::lock_guard g(mu_);
      if (active_) {
        wait = std::min(interval, t_.refreshRetry);
        continue;
      }
      closing_ = true;
      result_ = agent::Result::Normal;
    }
    o_.Out->Write("Verbinding wordt vernieuwd om de bundel opnieuw op te halen.\n");
    if (auto c = Conn()) {
      c->Close(1000, "bundel vernieuwen");
      c->Abort();
    }
    return;
  }
}

}  // namespace agent
