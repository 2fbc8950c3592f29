/*
 * Runs one signalling run of the agent against the server. Execute dials through the injected
 * dialer, sends hello, starts the run's tasks as threads, then repeats ReadLoop, which parses each
 * text message and passes it to Dispatch; after a lost connection it calls Reconnect only for a
 * verified session that can resume. Offers are decoded on the read loop and handled on tasks of
 * their own. Every write goes through SendBy, which allows one writer at a time under a deadline.
 * ws_ is guarded by wsMu_, writes by sendMu_, the task list by tasksMu_, and the protocol and
 * session state by mu_; the stop source run_ is linked to the caller's token and aborts the
 * connection when it fires.
 */
#include "internal/agent/signalling/signalling.h"

#include "internal/agent/channels/inventory.h"

#include <ctime>
#include <map>

#include "internal/agent/signalling/run.h"
#include "internal/base/format.h"
#include "internal/base/thread.h"
#include "internal/protocol/checks.h"
#include "internal/protocol/signing.h"
#include "internal/trust/bundle.h"

namespace agent {

// ReadLoop wraps every protocol violation in this sentinel, and Execute tells such an error from a
// lost connection with base::Is: a violation is never followed by a reconnect and becomes the
// run's error.
const base::Error ErrProtocol = base::Error::Sentinel("protocolfout van de server");

namespace {

constexpr std::string_view kUnknownServerError = "Er ging iets mis bij de server van ZEPHORIN.";

// Built once, on the first call. The transparent std::less<> lets find take a string_view without
// building a std::string.
const std::map<std::string, std::string, std::less<>>& serverErrors() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"queue_full", "De wachtrij van ZEPHORIN is vol. Probeer het over een paar minuten opnieuw."},
      {"queue_full_ip", "Er wachten al te veel pc's vanaf dit adres."},
      {"queue_timeout", "Er heeft te lang niemand verbonden."},
      {"unsupported", "Deze versie van Brindlemark wordt niet meer ondersteund. Vraag ZEPHORIN om een nieuwe."},
      {"enroll_refused", "Aanmelden is geweigerd."},
      {"device_unknown", "Deze pc is onbekend of nog niet goedgekeurd."},
      {"busy", "Er loopt al een sessie."},
      {"bad_request", "De server begreep het verzoek niet."},
  };
  return table;
}

// Returns an empty view when s is empty or all whitespace; otherwise it spans the first to the
// last non-whitespace character, e.g. "  ok\n" gives b=2, e=3, "ok".
std::string_view trimSpace(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Accepts only exactly six ASCII digits, so "12a456" and "12345" both fail.
bool sixDigits(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Codes missing from the table, the empty code included, get the general notice. The view points
// into static storage and stays valid.
std::string_view ServerErrorNotice(std::string_view code) {
  auto& t = serverErrors();
  auto it = t.find(code);
  return it == t.end() ? kUnknownServerError : std::string_view(it->second);
}

// t_ and clock_ refer into in_, which is declared and so initialised before them. in_.clock and
// key must be non-null, since both are dereferenced here. host_ (unattended mode) is true exactly
// when the options carry a DeviceKey.
Agent::Agent(Options o, RunInternals in, std::shared_ptr<Signer> key, std::stop_token caller)
    : o_(std::move(o)),
      in_(std::move(in)),
      t_(in_.timings),
      clock_(*in_.clock),
      key_(std::move(key)),
      spki_(key_->SPKI()),
      host_(o_.DeviceKey != nullptr),
      nonces_(*in_.clock),
      caller_(std::move(caller)) {}

// Stopping run_ first makes every task's merged token fire. The tasks are moved out under the lock
// and destroyed outside it, so a task that is still finishing can take tasksMu_ without
// deadlocking the join.
Agent::~Agent() {
  run_.request_stop();
  std::vector<Task> tasks;
  {
    std::lock_guard g(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

// Each task receives one token that fires when either its own jthread or the run is stopped. done
// is set after f returns, so a later call can prune the task.
base::Status Agent::StartTask(std::string_view name, std::function<void(std::stop_token)> f) {
  std::lock_guard g(tasksMu_);
  // Finished tasks are joined here, so that a long run does not collect them.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto t = base::StartThread([this, done, f = std::move(f)](std::stop_token own) {
    std::stop_source both;
    // Both callbacks live on the thread's stack for as long as f runs. A stop_callback runs at
    // once if its token has already stopped, so a task started after the run's end sees the stop
    // immediately.
    std::stop_callback a(own, [&] { both.request_stop(); });
    std::stop_callback b(run_.get_token(), [&] { both.request_stop(); });
    f(both.get_token());
    done->store(true);
  });
  if (!t) {
    o_.Out->Write(fmt::format("Taak niet te starten ({}): {}\n", name, t.error().Text()));
    return base::Fail(fmt::format("taak niet te starten ({}): {}", name, t.error().Text()));
  }
  tasks_.push_back(Task{done, std::move(*t)});
  return {};
}

std::shared_ptr<WsConn> Agent::Conn() {
  std::lock_guard g(wsMu_);
  return ws_;
}

// Takes sendMu_ before wsMu_, the same order that SendBy uses when it calls Conn under sendMu_, so
// the connection is never swapped during a write. The old connection is aborted outside both
// locks.
void Agent::ReplaceConn(std::shared_ptr<WsConn> c) {
  std::shared_ptr<WsConn> old;
  {
    std::lock_guard s(sendMu_);
    std::lock_guard g(wsMu_);
    old = std::exchange(ws_, c);
  }
  if (old) old->Abort();
  // A stop that came while the connection was being replaced dropped the old one only.
  if (run_.stop_requested()) c->Abort();
}

base::Status Agent::Send(std::string_view type, std::span<const uint8_t> sid, std::string_view record) {
  // A sender that every session shares (the read loop, the event queue) waits no longer than this for
  // several writers in a row: another sender may hold the lock up to its own limit. A message that cannot
  // go out within it counts the connection as lost, as a write that runs over does.
  return SendBy(type, sid, record, t_.send, true);
}

// The caller's limit is capped at the run's send limit, e.g. 200ms against 300ms gives 200ms. A
// timeout here never drops the connection.
base::Status Agent::SendWithin(std::string_view type, std::span<const uint8_t> sid, std::string_view record,
                               base::Duration limit) {
  return SendBy(type, sid, record, std::min(limit, t_.send), false);
}

// Marshalling comes first, so an encoding error costs no wait. The deadline is fixed before the
// lock wait, so the wait and the write share one limit: with a 300ms limit and the lock taken
// after 250ms, the write gets about 50ms.
base::Status Agent::SendBy(std::string_view type, std::span<const uint8_t> sid, std::string_view record,
                           base::Duration limit, bool dropWithoutTurn) {
  auto text = protocol::MarshalRaw(type, sid, record);
  if (!text) return std::unexpected(text.error());
  const auto until = std::chrono::steady_clock::now() + limit;
  // Recorded before the wait, so a send that times out aborts the connection it was waiting on and
  // not a replacement installed meanwhile.
  const auto waitedOn = Conn();
  std::unique_lock g(sendMu_, std::defer_lock);
  if (!g.try_lock_until(until)) {
    if (dropWithoutTurn && waitedOn) waitedOn->Abort();
    return base::Fail("verzenden duurde te lang");
  }
  // Read again under sendMu_, because ReplaceConn may have installed a new connection during the
  // wait.
  auto c = Conn();
  if (!c) return base::Fail("geen verbinding");
  if (run_.stop_requested()) return base::Fail("de run is beëindigd");
  const auto left = std::chrono::duration_cast<base::Duration>(until - std::chrono::steady_clock::now());
  // A lock taken exactly at the deadline leaves no time for the write and counts as a timeout.
  if (left <= base::Duration::zero()) {
    if (dropWithoutTurn) c->Abort();
    return base::Fail("verzenden duurde te lang");
  }
  return c->Write(*text, left);
}

// Out gets the text as given plus a newline; the UI status gets it with surrounding whitespace
// trimmed.
void Agent::Say(std::string_view text) {
  o_.Out->Write(fmt::format("{}\n", text));
  o_.UI->Status(trimSpace(text));
}

// The last call wins. result_ starts as ConnectionFailed, which is what a run that never calls
// this returns.
void Agent::Finish(agent::Result r) {
  std::lock_guard g(mu_);
  result_ = r;
}

agent::Result Agent::CurrentResult() {
  std::lock_guard g(mu_);
  return result_;
}

std::shared_ptr<OfferSession> Agent::Active() {
  std::lock_guard g(mu_);
  return active_;
}

// Returns the active session only when sid has exactly kSessionIDLen bytes and equals its id.
// Callers ignore a null result, so messages for any other session are dropped without error.
std::shared_ptr<OfferSession> Agent::Session(std::span<const uint8_t> sid) {
  std::lock_guard g(mu_);
  if (!active_) return nullptr;
  auto own = active_->SessionID();
  if (sid.size() != protocol::kSessionIDLen || !std::equal(own.begin(), own.end(), sid.begin(), sid.end()))
    return nullptr;
  return active_;
}

// Only the current active session can clear itself, and clearing_ turns away a second call made
// between the two locked sections. OnActive is called with mu_ released.
void Agent::ClearActive(const OfferSession* s) {
  {
    std::lock_guard g(mu_);
    if (!active_ || active_.get() != s || clearing_) return;
    clearing_ = true;
  }
  // Told while s is still active: a run that has ended waits for its active session, and may go as soon as
  // there is none, so letting s go is the last this does with the agent.
  if (o_.OnActive) o_.OnActive(false);
  std::lock_guard g(mu_);
  active_.reset();
  clearing_ = false;
}

// A fixed window opens at the first request after the previous one has expired, and the count
// resets. With a limit of 20, requests 1 to 20 pass and the 21st fails. Because the comparison is
// strict, a request exactly one window length later still falls in the old window.
bool Agent::AllowRequest() {
  std::lock_guard g(mu_);
  auto now = clock_.Mono();
  if (!requestWindow_ || now - *requestWindow_ > t_.requestWindow) {
    requestWindow_ = now;
    requestCount_ = 0;
  }
  ++requestCount_;
  return requestCount_ <= t_.requestLimit;
}

std::string Agent::OwnMode() const { return std::string(host_ ? kModeUnattended : kModeAttended); }

// The connection is read once per call. After Reconnect replaces it, Execute calls ReadLoop again
// to pick up the new one.
base::Status Agent::ReadLoop() {
  // What the server sends is read on while a session that it (or a reoffer) ended finishes its end.
  SharedThread shared;
  auto ws = Conn();
  for (;;) {
    auto m = ws->Read();
    // Close code 1008 is the WebSocket policy-violation code. Any other read error is returned
    // unwrapped, so Execute treats it as a lost connection that may be resumed.
    if (!m && base::Is(m.error(), ErrWsBinary)) {
      // The protocol speaks text messages only.
      ws->Close(1008, "ongeldig bericht");
      return base::Fail(base::WrapText(ErrProtocol, fmt::format("{}: {}", ErrProtocol.Text(), m.error().Text())));
    }
    if (!m) return std::unexpected(m.error());
    // Marks the loop busy for the rest of this iteration only. It is idle again while Read blocks
    // for the next message.
    const base::LoopMark::Piece piece(readMark_);
    auto env = protocol::ParseEnvelope(*m);
    if (!env) {
      ws->Close(1008, "ongeldig bericht");
      return base::Fail(base::WrapText(ErrProtocol, fmt::format("{}: {}", ErrProtocol.Text(), env.error().Text())));
    }
    if (auto st = Dispatch(*env); !st) {
      ws->Close(1008, "protocolfout");
      return base::Fail(base::WrapText(
          ErrProtocol, fmt::format("{}: {}: {}", ErrProtocol.Text(), env->t, st.error().Text())));
    }
  }
}

// welcomed is a snapshot; only the read loop sets welcomed_. Type names are compared
// case-sensitively, so "Welcome" is an unknown type.
base::Status Agent::Dispatch(const protocol::Envelope& env) {
  namespace msg = protocol::msg;
  bool welcomed;
  {
    std::lock_guard g(mu_);
    welcomed = welcomed_;
  }
  const std::string& t = env.t;
  if (!welcomed && t != msg::kWelcome && t != msg::kError && t != msg::kHostChallenge)
    return base::Fail("bericht vóór welcome");

  if (t == msg::kWelcome) {
    if (welcomed) return base::Fail("tweede welcome");
    return Welcome(env);
  }
  if (t == msg::kError) return ServerError(env);
  if (t == msg::kHostChallenge) return HostChallenge(env);

  // The sid length is checked before the request is counted, so a request without a sid never uses
  // up the window. A body with unexpected members is a violation.
  if (t == msg::kNonceReq) {
    if (env.sid.size() != protocol::kSessionIDLen) return base::Fail("nonce_req zonder sid");
    if (!AllowRequest()) return base::Fail("te veel verzoeken om een sessie");
    protocol::NonceReq req;
    if (auto st = protocol::DecodeD(env, req); !st) return st;
    auto n = nonces_.Issue();
    protocol::Nonce rec{.nonce = protocol::Bytes(n.begin(), n.end())};
    return SendMsg(msg::kNonce, env.sid.span(), rec);
  }
  if (t == msg::kOffer) {
    if (env.sid.size() != protocol::kSessionIDLen) return base::Fail("offer zonder sid");
    if (!AllowRequest()) return base::Fail("te veel verzoeken om een sessie");
    protocol::Offer offer;
    if (auto st = protocol::DecodeD(env, offer, {"descriptor_b64", "proof", "sdp"}); !st) return st;
    // Registered before the task starts, so ICE candidates read while the offer is still being
    // checked are held for it.
    auto pending = AnnounceOffer(env.sid);
    auto st = StartTask("aanbod", [this, pending, offer = std::move(offer)](std::stop_token) mutable {
      HandleOffer(std::move(pending), std::move(offer));
    });
    // The offer is removed from pending_ and a busy reject is sent, but the result is still
    // success: a failed task start refuses this offer and does not end the run.
    if (!st) {
      // Refused unchecked, as a host that cannot take a session now; the run goes on.
      {
        std::lock_guard g(mu_);
        std::erase_if(pending_, [&](const auto& q) { return q == pending; });
      }
      Reject(env.sid.span(), nullptr,
             trust::Reject{.check = std::string(protocol::check::kC11),
                           .reason = std::string(protocol::reason::kBusy),
                           .detail = st.error().Text()},
             false, "Een verzoek om een sessie is geweigerd: er kon geen taak voor worden gestart.");
    }
    return {};
  }
  if (t == msg::kReoffer) {
    protocol::Renegotiate r;
    if (auto st = protocol::DecodeD(env, r, {"sdp"}); !st) return st;
    // The SDP must have 1 to kMaxOfferSDP bytes. A reoffer naming a session that is not active is
    // then ignored rather than treated as a violation.
    if (r.sdp.empty() || r.sdp.size() > trust::kMaxOfferSDP) return base::Fail("reoffer ongeldig");
    if (auto s = Session(env.sid.span())) s->Reoffer(std::move(r.sdp));
    return {};
  }
  if (t == msg::kICE) {
    protocol::ICE ice;
    if (auto st = protocol::DecodeD(env, ice, {"candidate"}); !st) return st;
    RemoteICE(env.sid.span(), ice.candidate);
    return {};
  }
  if (t == msg::kEnd) {
    protocol::End end;
    if (auto st = protocol::DecodeD(env, end, {"reason"}); !st) return st;
    if (auto s = Session(env.sid.span())) s->End("einde via de server", false);
    return {};
  }
  // Accepted only in host mode and only without a sid. A request refused by the limiter returns
  // success and starts no thread; the limiter is always asked on the read loop's thread.
  if (t == msg::kWol) {
    if (!host_ || !env.sid.empty()) return base::Fail("wol onverwacht");
    protocol::Wol req;
    if (auto st = protocol::DecodeD(env, req, {"macs"}); !st) return st;
    if (auto st = req.Validate(); !st) return st;
    // The process-wide rate rule is checked here, so that a refused request costs no task.
    if (!in_.wol.limiter->Accept()) return {};
    // Each request gets its own copy of the environment. The output lambda holds its own reference
    // to Out, so the task does not capture this.
    WolEnv wenv = in_.wol;
    auto out = o_.Out;
    wenv.out = [out](const std::string& line) { out->Write(line); };
    // Without a task the request is dropped (told on Out), as a lost packet would be.
    (void)StartTask("wake-on-lan", [req = std::move(req), wenv = std::move(wenv)](std::stop_token) { sendWol(req, wenv); });
    return {};
  }
  return base::Fail(fmt::format("onbekend berichttype {}", base::Quote(t)));
}

// Accepted only in host mode, before welcome, without a sid, with a 32-byte challenge, and only
// once, guarded by challenged_. The proof is key_'s signature over the challenge under the
// host-hello context.
base::Status Agent::HostChallenge(const protocol::Envelope& env) {
  bool welcomed;
  {
    std::lock_guard g(mu_);
    welcomed = welcomed_;
  }
  if (!host_ || welcomed || !env.sid.empty()) return base::Fail("host_challenge onverwacht");
  protocol::HostChallenge hc;
  if (auto st = protocol::DecodeD(env, hc, {"challenge"}); !st) return st;
  if (hc.challenge.size() != 32) return base::Fail("host_challenge moet 32 bytes zijn");
  {
    std::lock_guard g(mu_);
    if (challenged_) return base::Fail("tweede host_challenge");
    challenged_ = true;
  }
  auto sig = key_->Sign(protocol::ContextText(protocol::Context::kHostHello), hc.challenge.span());
  if (!sig) return base::Fail(base::Wrap(sig.error(), "apparaatsleutel tekent niet"));
  protocol::HostProof proof{.sig = protocol::Bytes(sig->begin(), sig->end())};
  return SendMsg(protocol::msg::kHostProof, {}, proof);
}

// Any error returned here becomes a protocol violation in ReadLoop. Because Finish(Permanent) runs
// first on bundle failures, the run still ends as Permanent rather than ConnectionFailed.
base::Status Agent::Welcome(const protocol::Envelope& env) {
  protocol::Welcome w;
  if (auto st = protocol::DecodeD(env, w, {"queue_ttl"}); !st) return st;
  if (host_ && !w.check_code.empty()) return base::Fail("Host kreeg een controlecode");
  if (!host_ && !sixDigits(w.check_code)) return base::Fail("controlecode ongeldig");
  if (!w.bundle) {
    Finish(agent::Result::Permanent);
    Say("De server heeft geen bundel met operators. ZEPHORIN kan nu geen verbinding maken.");
    return base::Fail("geen bundel");
  }
  auto b = trust::VerifyBundle(o_.Policy, &*w.bundle);
  if (!b) {
    // Defaults to a C1 bundle_invalid reject, replaced by the structured reject when the error
    // carries one. The detail is printed only if it is printable within 120 characters, otherwise
    // "?".
    trust::Reject r{.check = "C1", .reason = std::string(protocol::reason::kBundleInvalid), .detail = b.error().Text()};
    if (auto rj = trust::AsReject(b.error())) r = *rj;
    Finish(agent::Result::Permanent);
    o_.Out->Write(fmt::format("bundel geweigerd: {}\n", protocol::PrintableText(r.detail, 120) ? r.detail : "?"));
    SayF("De bundel van de server is niet geldig ({}).", r.reason);
    return base::Fail(fmt::format("bundel geweigerd: {}", r.reason));
  }
  {
    std::lock_guard g(mu_);
    // welcomed_ is set only after the bundle has been verified, so any failure above leaves the
    // other message types refused.
    welcomed_ = true;
    bundle_ = *w.bundle;
  }
  if (o_.OnBundle) o_.OnBundle(*b);
  if (host_) {
    // One health loop per run: a second welcome is refused above. Without its task the run has no
    // health reports (told on Out); the next run tries again.
    (void)StartTask("gezondheid", [this](std::stop_token st) {
      inventoryTimings t;
      t.healthFirst = t_.healthFirst;
      healthLoop(st, *o_.Platform, *o_.Out,
                 [this](std::string_view type, std::string_view record) { return Send(type, {}, record); }, clock_, t);
    });
    Say("Verbonden met ZEPHORIN; Farreach staat klaar.");
  } else {
    const auto& c = w.check_code;
    // The code is shown as two groups of three digits, "123456" as "123 456"; sixDigits guarantees
    // the length.
    o_.Out->Write(fmt::format("\nZEPHORIN weet dat u hulp nodig hebt. Controlecode: {} {}\n\n", c.substr(0, 3),
                              c.substr(3)));
    o_.Out->Write("Noem deze code als ZEPHORIN erom vraagt. Laat dit venster open.\n");
    o_.UI->CheckCode(c);
  }
  return {};
}

// The code and message are printed only if they are printable within 32 and 200 characters; a
// 33-character code prints "?". The connection stays open, and only "unsupported" makes the result
// Permanent.
base::Status Agent::ServerError(const protocol::Envelope& env) {
  protocol::Error e;
  if (auto st = protocol::DecodeD(env, e, {"code", "message"}); !st) return st;
  o_.Out->Write(fmt::format("melding van de server: {}: {}\n", protocol::PrintableText(e.code, 32) ? e.code : "?",
                            protocol::PrintableText(e.message, 200) ? e.message : "?"));
  Say(ServerErrorNotice(e.code));
  if (e.code == "unsupported") Finish(agent::Result::Permanent);
  return {};
}

void Agent::KeepAlive(std::stop_token st) {
  // Sleep returns false once st is stopped, which ends the loop. A failed ping aborts without a
  // closing handshake, but not when the failure came from the stop itself.
  while (clock_.Sleep(t_.keepAlive, st)) {
    auto c = Conn();
    if (!c) continue;
    if (auto p = c->Ping(t_.pingTimeout, st); !p && !st.stop_requested()) c->Abort();
  }
}

// Every sample is stored for CPU(); only every fifth one (n = 5, 10, ...) is logged, and in host
// mode only while a session is active.
void Agent::CPUSampler(std::stop_token st) {
  int n = 0;
  while (clock_.Sleep(t_.cpuSample, st)) {
    double v = o_.Platform->CPU();
    cpu_.store(v);
    if (++n % 5 != 0) continue;
    if (host_ && !Active()) continue;
    std::time_t secs = static_cast<std::time_t>(clock_.Now().sec);
    std::tm tm{};
    localtime_r(&secs, &tm);
    o_.Out->Write(fmt::format("[meting] {:02}:{:02}:{:02} CPU {:.1f}%\n", tm.tm_hour, tm.tm_min, tm.tm_sec, v));
  }
}

// Returns at once when the UI offers no channel. An end request while no session is active, or
// before it is verified, is dropped rather than kept.
void Agent::EndWatcher(std::stop_token st) {
  auto rx = o_.UI->EndRequests();
  if (!rx) return;
  while (auto sig = rx.Recv(st)) {
    auto s = Active();
    if (s && s->Verified()) s->End("de klant beëindigde de sessie", true);
  }
}

RunOutcome Agent::Execute() {
  // A stop from the caller stops the run, and a run stop aborts the current connection, which
  // unblocks ReadLoop's Read.
  std::stop_callback link(caller_, [this] { run_.request_stop(); });
  std::stop_callback drop(run_.get_token(), [this] {
    if (auto c = Conn()) c->Abort();
  });

  // Without its task the first session prepares what it needs itself.
  if (in_.prepare) (void)StartTask("voorbereiding", [prepare = in_.prepare](std::stop_token) { prepare(); });

  // The dial carries the run's token, so a stop during the dial ends it without waiting for the
  // timeout.
  WsDialOptions dopt{
      .timeout = t_.dial, .readLimit = kReadLimit, .caFile = in_.caFile, .stop = run_.get_token(), .clock = &clock_};
  auto conn = in_.dial(o_.ServerURL, dopt);
  if (!conn) {
    return {agent::Result::ConnectionFailed,
            base::WrapText(conn.error(), fmt::format("geen verbinding met {}: {}", o_.ServerURL, conn.error().Text()))};
  }
  {
    std::lock_guard g(wsMu_);
    ws_ = std::shared_ptr<WsConn>(std::move(*conn));
  }
  // Covers a stop that fired during the dial, when the drop callback still found no connection.
  if (run_.stop_requested()) Conn()->Abort();

  protocol::Hello hello{.kind = std::string(host_ ? protocol::kHelloKindHost : protocol::kHelloKindAttended),
                        .agent_key = protocol::Bytes(spki_.begin(), spki_.end()),
                        .build = o_.Build,
                        .os = o_.OS,
                        .host = o_.Host,
                        .user = o_.User,
                        .link = host_ ? std::string() : o_.Link,
                        .bundle_serial = 0,
                        .roots = trust::BuiltinRootIDs()};
  if (auto st = SendMsg(protocol::msg::kHello, {}, hello); !st) return {agent::Result::ConnectionFailed, st.error()};

  // A run without these tasks ends as a failed connection does, and its caller connects again.
  auto started = StartTask("keep-alive", [this](std::stop_token st) { KeepAlive(st); });
  if (started) started = StartTask("cpu", [this](std::stop_token st) { CPUSampler(st); });
  if (started) started = StartTask("einde", [this](std::stop_token st) { EndWatcher(st); });
  if (started && host_ && o_.BundleRefresh > base::Duration::zero())
    started = StartTask("bundel", [this, iv = o_.BundleRefresh](std::stop_token st) { RefreshLoop(st, iv); });
  // Tasks already started are stopped and joined before returning ConnectionFailed with the start
  // error, so the caller connects again.
  if (!started) {
    run_.request_stop();
    std::vector<Task> tasks;
    {
      std::lock_guard g(tasksMu_);
      tasks.swap(tasks_);
    }
    tasks.clear();
    return {agent::Result::ConnectionFailed, started.error()};
  }

  std::optional<base::Error> protoErr;
  for (;;) {
    auto st = ReadLoop();
    if (!st && base::Is(st.error(), ErrProtocol)) {
      protoErr = st.error();
      break;
    }
    auto s = Active();
    // Only a verified session with a resume token of exactly kResumeTokenLen bytes is resumed, and
    // not once the run is stopping; any other case ends the loop.
    if (!s || !s->Verified() || s->ResumeToken().size() != kResumeTokenLen || run_.stop_requested()) break;
    if (!Reconnect(s)) break;
  }

  if (auto s = Active()) {
    // Waits for the session's own end until the caller stops; on a stop it ends the session
    // itself, marking the loop busy first.
    if (!s->WaitEnded(caller_)) {
      readMark_.Busy();
      s->End("agent gestopt", false);
    }
  }
  // The run's end: busy until the agent is gone.
  readMark_.Busy();
  // Offer tasks may still call Finish, so they are joined before CurrentResult is read.
  run_.request_stop();
  if (auto c = Conn()) c->Abort();
  // Offer tasks still under way settle before the result is read.
  std::vector<Task> tasks;
  {
    std::lock_guard g(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();
  return {CurrentResult(), protoErr};
}

}  // namespace agent
