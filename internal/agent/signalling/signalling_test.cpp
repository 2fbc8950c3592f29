// The signalling client against a scripted in-memory connection: dispatch rules, the request window,
// server errors, the bundle check, the agent's own refusals, consent, withdrawal, cancelling and resume.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/session/rtc_session.h"
#include "internal/agent/signalling/run.h"
#include "internal/agent/testing/fake_platform.h"
#include "internal/agent/testing/signalling_stub.h"
#include "internal/agent/testing/webrtc_fake.h"
#include "internal/base/loopmark.h"
#include "internal/base/testing/task_limit.h"
#include "internal/protocol/b64.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/signing.h"
#include "internal/trust/testing/signer.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
namespace tt = trust::testing;

constexpr auto kWait = 10s;

// One side of a connection held in memory: the test pushes what the server says and reads what the
// host wrote.
class FakeWs final : public WsConn {
 public:
  void Push(std::string msg) {
    std::lock_guard g(mu_);
    in_.push_back(std::move(msg));
    cv_.notify_all();
  }
  // A binary message, which the connection refuses as it reads it.
  void PushBinary() {
    std::lock_guard g(mu_);
    in_.push_back(std::nullopt);
    cv_.notify_all();
  }
  // The server ends the connection.
  void Hangup() { Abort(); }

  base::Result<std::string> Read() override {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return !in_.empty() || closed_; });
    if (closed_) return base::Fail("verbinding verbroken");
    auto m = std::move(in_.front());
    in_.pop_front();
    if (!m) return base::Fail(ErrWsBinary);
    return *m;
  }
  base::Status Write(std::string_view text, base::Duration) override {
    if (beforeWrite) beforeWrite(text);
    std::lock_guard g(mu_);
    if (closed_) return base::Fail("verbinding verbroken");
    out_.emplace_back(text);
    cv_.notify_all();
    return {};
  }
  base::Status Ping(base::Duration, std::stop_token) override {
    std::lock_guard g(mu_);
    if (closed_ || failPing) return base::Fail("geen pong");
    return {};
  }
  void Close(uint16_t code, std::string_view reason) override {
    std::lock_guard g(mu_);
    if (!closed_) close_ = std::make_pair(code, std::string(reason));
    closed_ = true;
    cv_.notify_all();
  }
  void Abort() override {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // The next message the host wrote, parsed.
  std::optional<protocol::Envelope> Next() {
    std::unique_lock g(mu_);
    if (!cv_.wait_for(g, kWait, [&] { return !out_.empty(); })) return std::nullopt;
    auto text = std::move(out_.front());
    out_.pop_front();
    auto env = protocol::ParseEnvelope(text);
    if (!env) return std::nullopt;
    return *env;
  }
  // The host's closing handshake (code, reason); none when it dropped the connection without one.
  std::optional<std::pair<uint16_t, std::string>> WaitClosed() {
    std::unique_lock g(mu_);
    cv_.wait_for(g, kWait, [&] { return closed_; });
    return close_;
  }
  bool Closed() {
    std::lock_guard g(mu_);
    return closed_;
  }
  size_t Pending() {
    std::lock_guard g(mu_);
    return out_.size();
  }
  std::atomic<bool> failPing{false};
  // Runs at the start of every write, on the writer's thread (set before the run starts).
  std::function<void(std::string_view)> beforeWrite;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<std::string>> in_;  // none: a binary message
  std::deque<std::string> out_;
  bool closed_ = false;
  std::optional<std::pair<uint16_t, std::string>> close_;
};

class CaptureWriter final : public Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard g(mu_);
    text_ += text;
    cv_.notify_all();
  }
  std::string Text() {
    std::lock_guard g(mu_);
    return text_;
  }
  bool WaitFor(std::string_view needle) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, kWait, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A fake clock that knows the deadlines of the waits in progress. A test that moves time in steps
// moves it only while every wait whose time has come has returned and the code it watches waits
// again, so a thread that falls behind under load never sees the clock run ahead of it.
class StepClock final : public base::Clock {
 public:
  base::Time Now() const override {
    std::lock_guard g(mu_);
    return wall_;
  }
  base::Duration Mono() const override {
    std::lock_guard g(mu_);
    return mono_;
  }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st,
               base::Duration d, const std::function<bool()>& pred) const override {
    std::multiset<base::Duration>::iterator entry;
    base::Duration deadline;
    {
      std::lock_guard g(mu_);
      deadline = mono_ + d;
      entry = deadlines_.insert(deadline);
    }
    bool ok = true;
    while (!pred()) {
      if (st.stop_requested() || Mono() >= deadline) {
        ok = pred();
        break;
      }
      cv.wait_for(lk, st, std::chrono::milliseconds(1), pred);
    }
    std::lock_guard g(mu_);
    deadlines_.erase(entry);
    return ok;
  }
  void Advance(base::Duration d) {
    std::lock_guard g(mu_);
    wall_ = wall_.Add(d);
    mono_ += d;
  }
  // Waits in progress, and those of them whose time has come.
  int Waiters() const {
    std::lock_guard g(mu_);
    return static_cast<int>(deadlines_.size());
  }
  int Due() const {
    std::lock_guard g(mu_);
    return static_cast<int>(std::distance(deadlines_.begin(), deadlines_.upper_bound(mono_)));
  }

 private:
  mutable std::mutex mu_;
  base::Time wall_ = base::Time::FromCivil(2026, 1, 1);
  base::Duration mono_{0};
  mutable std::multiset<base::Duration> deadlines_;
};

using Platform_ = testing::FakePlatform<testing::FakeAvailability>;

// One run against scripted connections.
class Rig {
 public:
  explicit Rig(bool hostMode = true) : hostMode_(hostMode) {
    platform = std::make_shared<Platform_>();
    ui = std::make_shared<testing::FakeUI<>>();
    out = std::make_shared<CaptureWriter>();
    log = std::make_unique<SessionLog>(out, clock);
    opts.ServerURL = "ws://server.test/agent";
    opts.Policy = world.Policy();
    opts.Platform = platform;
    opts.Log = log.get();
    opts.Out = out;
    opts.UI = ui;
    opts.OnActive = [this](bool on) {
      std::lock_guard g(mu_);
      active_.push_back(on);
    };
    if (hostMode) opts.DeviceKey = std::shared_ptr<Signer>(NewEphemeralSigner().value());
    in.clock = &clock;
    in.sessions = stubs.Factory();
    in.dial = [this](std::string_view, const WsDialOptions&) -> base::Result<std::unique_ptr<WsConn>> {
      std::lock_guard g(mu_);
      dialTimes.push_back(clock.Mono());
      if (dialScript.empty()) return base::Fail("geen server");
      auto c = std::move(dialScript.front());
      dialScript.pop_front();
      if (!c) return base::Fail("geen server");
      return std::unique_ptr<WsConn>(new Forward(c));
    };
    ws = std::make_shared<FakeWs>();
    dialScript.push_back(ws);
  }
  ~Rig() {
    caller.request_stop();
    if (runner.joinable()) runner.join();
  }

  void Start() {
    runner = std::jthread([this] { done.set_value(RunWith(caller.get_token(), opts, in)); });
    fut = done.get_future();
    auto hello = ws->Next();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->t, "hello");
    protocol::Hello h;
    ASSERT_TRUE(protocol::DecodeStrict(hello->d.text, h));
    spki = h.agent_key;
  }
  // Whether the run has ended within d.
  bool EndsWithin(base::Duration d) { return fut.wait_for(d) == std::future_status::ready; }
  RunOutcome Wait() {
    if (fut.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      caller.request_stop();
      fut.wait();
    }
    return fut.get();
  }

  void Send(std::string_view t, std::string_view d, std::span<const uint8_t> sid = {}) {
    ws->Push(protocol::MarshalRaw(t, sid, d).value());
  }
  protocol::Envelope Expect(std::string_view t) {
    auto m = ws->Next();
    if (!m) {
      ADD_FAILURE() << "nothing sent, expected " << t;
      return {};
    }
    EXPECT_EQ(m->t, t) << m->d.text;
    return *m;
  }
  void Welcome(std::string checkCode = "") {
    std::string cc = checkCode.empty() ? "" : fmt::format("\"check_code\":\"{}\",", checkCode);
    Send("welcome", fmt::format("{{{}\"queue_ttl\":30,\"bundle\":{}}}", cc, world.Signed().JSON()));
  }
  Bytes Nonce(std::span<const uint8_t> sid) {
    Send("nonce_req", "{}", sid);
    auto m = Expect("nonce");
    protocol::Nonce n;
    EXPECT_TRUE(protocol::DecodeStrict(m.d.text, n));
    return n.nonce;
  }
  // A valid offer for this host naming sid (or descSid in its descriptor).
  std::string Offer(std::span<const uint8_t> sid, std::optional<Bytes> descSid = std::nullopt,
                    std::string resume = "") {
    auto nonce = Nonce(sid);
    auto d = world.Descriptor(world.anna, "anna", nonce);
    d.session_id = descSid ? tt::Bytes(descSid->begin(), descSid->end()) : tt::Bytes(sid.begin(), sid.end());
    if (hostMode_) {
      d.device_id = protocol::DeviceID(spki.span());
    } else {
      d.device_id.clear();
      d.mode = "attended";
      d.agent_key = tt::Bytes(spki.begin(), spki.end());
    }
    auto json = world.MakeOffer(d, world.anna).JSON();
    if (!resume.empty()) json.insert(json.size() - 1, fmt::format(",\"resume\":\"{}\"", resume));
    return json;
  }
  std::vector<bool> Active() {
    std::lock_guard g(mu_);
    return active_;
  }

  tt::World world;
  StepClock clock;
  std::shared_ptr<Platform_> platform;
  std::shared_ptr<testing::FakeUI<>> ui;
  std::shared_ptr<CaptureWriter> out;
  std::unique_ptr<SessionLog> log;
  testing::StubSessions stubs;
  Options opts;
  RunInternals in;
  std::shared_ptr<FakeWs> ws;
  std::deque<std::shared_ptr<FakeWs>> dialScript;  // null: that dial fails
  std::vector<base::Duration> dialTimes;
  Bytes spki;
  std::stop_source caller;

 private:
  // The run owns what it dials; the test keeps its own reference to the same connection.
  class Forward final : public WsConn {
   public:
    explicit Forward(std::shared_ptr<FakeWs> c) : c_(std::move(c)) {}
    base::Result<std::string> Read() override { return c_->Read(); }
    base::Status Write(std::string_view t, base::Duration d) override { return c_->Write(t, d); }
    base::Status Ping(base::Duration d, std::stop_token st) override { return c_->Ping(d, st); }
    void Close(uint16_t code, std::string_view r) override { c_->Close(code, r); }
    void Abort() override { c_->Abort(); }

   private:
    std::shared_ptr<FakeWs> c_;
  };

  bool hostMode_;
  std::mutex mu_;
  std::vector<bool> active_;
  std::promise<RunOutcome> done;
  std::future<RunOutcome> fut;
  std::jthread runner;
};

const Bytes kSid(16, 7);

std::string b64(std::span<const uint8_t> b) { return protocol::EncodeB64(b); }

TEST(SignallingTest, ProtocolViolationsCloseWith1008AndEndTheRun) {
  struct Case {
    const char* name;
    bool host;
    bool welcome;
    std::function<void(Rig&)> script;
    std::string error;  // the end of the run's error text
  };
  const Bytes ch32(32, 1), ch31(31, 1);
  auto challenge = [](const Bytes& c) { return fmt::format("{{\"challenge\":\"{}\"}}", b64(c)); };
  std::vector<Case> cases = {
      {"nonce_req before welcome", true, false, [](Rig& r) { r.Send("nonce_req", "{}", kSid); },
       "nonce_req: bericht vóór welcome"},
      {"type in another case before welcome", true, false, [](Rig& r) { r.Send("Welcome", "{\"queue_ttl\":1}"); },
       "Welcome: bericht vóór welcome"},
      {"type in another case after welcome", true, true, [](Rig& r) { r.Send("Welcome", "{\"queue_ttl\":1}"); },
       "Welcome: onbekend berichttype \"Welcome\""},
      {"second welcome", true, true, [](Rig& r) { r.Welcome(); }, "welcome: tweede welcome"},
      {"check code in host mode", true, false, [](Rig& r) { r.Welcome("123456"); },
       "welcome: Host kreeg een controlecode"},
      {"check code with a letter", false, false, [](Rig& r) { r.Welcome("12a456"); },
       "welcome: controlecode ongeldig"},
      {"check code of five digits", false, false, [](Rig& r) { r.Welcome("12345"); },
       "welcome: controlecode ongeldig"},
      {"host_challenge after welcome", true, true,
       [&](Rig& r) { r.Send("host_challenge", challenge(ch32)); }, "host_challenge: host_challenge onverwacht"},
      {"host_challenge with a session id", true, false,
       [&](Rig& r) { r.Send("host_challenge", challenge(ch32), kSid); }, "host_challenge: host_challenge onverwacht"},
      {"host_challenge in the attended mode", false, false,
       [&](Rig& r) { r.Send("host_challenge", challenge(ch32)); }, "host_challenge: host_challenge onverwacht"},
      {"31-byte challenge", true, false, [&](Rig& r) { r.Send("host_challenge", challenge(ch31)); },
       "host_challenge: host_challenge moet 32 bytes zijn"},
      {"second host_challenge", true, false,
       [&](Rig& r) {
         r.Send("host_challenge", challenge(ch32));
         r.Expect("host_proof");
         r.Send("host_challenge", challenge(ch32));
       },
       "host_challenge: tweede host_challenge"},
      {"nonce_req without session id", true, true, [](Rig& r) { r.Send("nonce_req", "{}"); },
       "nonce_req: nonce_req zonder sid"},
      {"nonce_req with a member", true, true, [](Rig& r) { r.Send("nonce_req", "{\"x\":1}", kSid); }, ""},
      {"offer without session id", true, true, [](Rig& r) { r.Send("offer", "{}"); }, "offer: offer zonder sid"},
      {"empty reoffer", true, true, [](Rig& r) { r.Send("reoffer", "{\"sdp\":\"\"}", kSid); },
       "reoffer: reoffer ongeldig"},
      {"reoffer of 32769 bytes", true, true,
       [](Rig& r) { r.Send("reoffer", fmt::format("{{\"sdp\":\"{}\"}}", std::string(32769, 'a')), kSid); },
       "reoffer: reoffer ongeldig"},
      {"wol with a session id", true, true, [](Rig& r) { r.Send("wol", "{\"macs\":[\"00:1a:2b:3c:4d:5e\"]}", kSid); },
       "wol: wol onverwacht"},
      {"wol in the attended mode", false, true, [](Rig& r) { r.Send("wol", "{\"macs\":[\"00:1a:2b:3c:4d:5e\"]}"); },
       "wol: wol onverwacht"},
      {"wol with nine addresses", true, true,
       [](Rig& r) {
         std::string macs;
         for (int i = 1; i <= 9; ++i) macs += fmt::format("{}\"00:1a:2b:3c:4d:{:02x}\"", i > 1 ? "," : "", i);
         r.Send("wol", fmt::format("{{\"macs\":[{}]}}", macs));
       },
       "wol: wol: aantal MAC-adressen"},
      {"unknown type", true, true, [](Rig& r) { r.Send("bogus", "{}"); }, "bogus: onbekend berichttype \"bogus\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.host);
    r.Start();
    if (c.welcome) r.Welcome(c.host ? "" : "123456");
    c.script(r);
    auto closed = r.ws->WaitClosed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, std::make_pair(uint16_t{1008}, std::string("protocolfout")));
    auto res = r.Wait();
    ASSERT_TRUE(res.err);
    EXPECT_TRUE(base::Is(*res.err, ErrProtocol));
    EXPECT_TRUE(res.err->Text().starts_with("protocolfout van de server: ")) << res.err->Text();
    if (!c.error.empty()) {
      EXPECT_TRUE(res.err->Text().ends_with(c.error)) << res.err->Text();
    }
    EXPECT_EQ(res.result, Result::ConnectionFailed);
  }
}

TEST(SignallingTest, UnreadableEnvelopeClosesWithOngeldigBericht) {
  Rig r;
  r.Start();
  r.ws->Push("{\"t\":\"welcome\"");
  EXPECT_EQ(r.ws->WaitClosed(), std::make_pair(uint16_t{1008}, std::string("ongeldig bericht")));
  auto res = r.Wait();
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(base::Is(*res.err, ErrProtocol));
}

TEST(SignallingTest, RequestWindowAllowsTwentyPerMinute) {
  Rig r;
  r.Start();
  r.Welcome();
  for (int i = 0; i < 20; ++i) r.Nonce(kSid);
  r.clock.Advance(61s);  // a new window
  for (int i = 0; i < 20; ++i) r.Nonce(kSid);
  r.Send("nonce_req", "{}", kSid);
  EXPECT_EQ(r.ws->WaitClosed(), std::make_pair(uint16_t{1008}, std::string("protocolfout")));
  auto res = r.Wait();
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err->Text().ends_with("nonce_req: te veel verzoeken om een sessie")) << res.err->Text();
}

TEST(SignallingTest, ServerErrorsShowTheirNoticeAndKeepTheConnection) {
  Rig r;
  r.Start();
  r.Send("error", "{\"code\":\"queue_full\",\"message\":\"vol\"}");
  r.Send("error", fmt::format("{{\"code\":\"{}\",\"message\":\"a\\u0007b\"}}", std::string(33, 'x')));
  r.Send("error", "{\"code\":\"unsupported\",\"message\":\"te oud\"}");
  r.Welcome();  // still open: welcome is accepted after the errors
  r.Nonce(kSid);
  std::string out = r.out->Text();
  EXPECT_NE(out.find("melding van de server: queue_full: vol\n"
                     "De wachtrij van ZEPHORIN is vol. Probeer het over een paar minuten opnieuw.\n"),
            std::string::npos);
  EXPECT_NE(out.find("melding van de server: ?: ?\nEr ging iets mis bij de server van ZEPHORIN.\n"), std::string::npos);
  EXPECT_NE(out.find("Deze versie van Brindlemark wordt niet meer ondersteund."), std::string::npos);
  r.ws->Hangup();
  auto res = r.Wait();
  EXPECT_EQ(res.result, Result::Permanent);
  EXPECT_FALSE(res.err);
}

TEST(SignallingTest, MissingOrRefusedBundleIsPermanent) {
  {
    Rig r;
    r.Start();
    r.Send("welcome", "{\"queue_ttl\":30}");
    auto res = r.Wait();
    EXPECT_EQ(res.result, Result::Permanent);
    ASSERT_TRUE(res.err);
    EXPECT_TRUE(res.err->Text().ends_with("welcome: geen bundel"));
    EXPECT_TRUE(r.out->WaitFor("De server heeft geen bundel met operators."));
  }
  {
    Rig r;
    r.opts.Policy.roots = {{"root-1", tt::Ed25519Key(9).Public()}};  // another root
    r.Start();
    r.Welcome();
    auto res = r.Wait();
    EXPECT_EQ(res.result, Result::Permanent);
    ASSERT_TRUE(res.err);
    EXPECT_TRUE(res.err->Text().ends_with("welcome: bundel geweigerd: bundle_invalid")) << res.err->Text();
    EXPECT_NE(r.out->Text().find("De bundel van de server is niet geldig (bundle_invalid)."), std::string::npos);
  }
}

TEST(SignallingTest, AvailabilityRefusals) {
  struct Case {
    std::string reason, detail;
    std::string wantReason, wantCheck, wantDetail;
  };
  std::vector<Case> cases = {
      {"busy", "er is al iemand", "busy", "C11", "er is al iemand"},
      {"screen_locked", "het scherm is vergrendeld", "screen_locked", "C12", "het scherm is vergrendeld"},
      {"no_consent", "geen toestemming mogelijk", "no_consent", "C12", "geen toestemming mogelijk"},
      {"sleeping", "", "no_user", "C12", "onbekende reden van het platform: sleeping"},
      {std::string(33, 'z'), "", "no_user", "C12", "onbekende reden van het platform: ?"},
      {"bad\x01", "", "no_user", "C12", "onbekende reden van het platform: ?"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Rig r;
    r.platform->answer = {c.reason, c.detail};
    r.Start();
    r.Welcome();
    r.Send("offer", r.Offer(kSid), kSid);
    auto m = r.Expect("reject");
    EXPECT_EQ(m.d.text, fmt::format("{{\"reason\":\"{}\"}}", c.wantReason));
    auto e = r.log->Entries().back();
    EXPECT_EQ(std::tie(e.Outcome, e.Reason, e.Check, e.Detail, e.Operator),
              std::tie(kOutcomeRefused, c.wantReason, c.wantCheck, c.wantDetail, "anna"));
    EXPECT_EQ(r.Active(), (std::vector<bool>{true, false}));
    r.ws->Hangup();
    EXPECT_EQ(r.Wait().result, Result::ConnectionFailed);  // not final
  }
}

TEST(SignallingTest, SessionIDMismatchIsNotFinalAndKeepsTheSocket) {
  Rig r;
  r.Start();
  r.Welcome();
  r.Send("offer", r.Offer(kSid, Bytes(16, 9)), kSid);
  EXPECT_EQ(r.Expect("reject").d.text, "{\"reason\":\"bad_descriptor\"}");
  auto e = r.log->Entries().back();
  EXPECT_EQ(e.Check, "C6");
  EXPECT_EQ(e.SessionID, b64(Bytes(16, 9)));
  // Still open, and a good offer starts the session.
  r.Send("offer", r.Offer(kSid), kSid);
  r.Expect("answer");
  r.Send("end", "{\"reason\":\"x\"}", Bytes(16, 3));  // another session: ignored
  r.Send("end", "{\"reason\":\"x\"}", kSid);
  auto res = r.Wait();
  EXPECT_EQ(res.result, Result::Normal);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(r.stubs.Events(), (std::vector<std::string>{"start", "end einde via de server 0"}));
  EXPECT_EQ(r.ws->Pending(), 0u);  // no end went back to the server
}

TEST(SignallingTest, TrustRefusalIsFinalButKeepsTheHostConnection) {
  Rig r;
  r.Start();
  r.Welcome();
  // A nonce this host never issued.
  auto d = r.world.Descriptor(r.world.anna, "anna", Bytes(32, 5));
  d.session_id = tt::Bytes(kSid.begin(), kSid.end());
  d.device_id = protocol::DeviceID(r.spki.span());
  r.Send("offer", r.world.MakeOffer(d, r.world.anna).JSON(), kSid);
  EXPECT_EQ(r.Expect("reject").d.text, "{\"reason\":\"nonce_invalid\"}");
  EXPECT_TRUE(r.out->WaitFor("Verbinding geweigerd: de controle C9 klopte niet (nonce_invalid)."));
  r.Nonce(kSid);  // still open
  r.ws->Hangup();
  EXPECT_EQ(r.Wait().result, Result::Normal);
}

TEST(SignallingTest, AttendedConsentRefusalsAreFinalAndClose) {
  struct Case {
    ConsentResult answer;
    base::Duration timeout;
    std::string reason, detail;
  };
  std::vector<Case> cases = {
      {ConsentResult::TimedOut, 90500ms, "consent_timeout", "geen antwoord binnen 90 seconden"},
      {ConsentResult::Denied, 0s, "consent_denied", "de klant klikte op Weigeren"},
      {static_cast<ConsentResult>(7), 0s, "consent_denied", "de klant klikte op Weigeren"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Rig r(false);
    r.opts.ConsentTimeout = c.timeout;
    r.platform->consent = [&](std::string_view) { return c.answer; };
    r.Start();
    r.Welcome("123456");
    EXPECT_TRUE(r.out->WaitFor("Controlecode: 123 456\n\nNoem deze code als ZEPHORIN erom vraagt."));
    r.Send("offer", r.Offer(kSid), kSid);
    EXPECT_EQ(r.Expect("reject").d.text, fmt::format("{{\"reason\":\"{}\"}}", c.reason));
    EXPECT_EQ(r.ws->WaitClosed(), std::make_pair(uint16_t{1000}, std::string("geweigerd")));
    auto res = r.Wait();
    EXPECT_EQ(res.result, Result::Normal);
    EXPECT_FALSE(res.err);
    EXPECT_EQ(r.ui->CallsTo("CheckCode"), (std::vector<std::string>{"CheckCode 123456"}));
    auto e = r.log->Entries().back();
    EXPECT_EQ(std::tie(e.Reason, e.Detail, e.Mode), std::tie(c.reason, c.detail, "attended"));
    EXPECT_NE(r.out->Text().find("Anna de Vries van Brindlemark Support vraagt toestemming"), std::string::npos);
  }
}

TEST(SignallingTest, OfferWithdrawnDuringConsentIsDroppedSilently) {
  Rig r(false);
  std::promise<void> asked, answer;
  auto answered = answer.get_future().share();
  r.platform->consent = [&](std::string_view) {
    asked.set_value();
    answered.wait();
    return ConsentResult::Accepted;
  };
  r.Start();
  r.Welcome("123456");
  r.Send("offer", r.Offer(kSid), kSid);
  asked.get_future().wait();
  r.Send("end", "{\"reason\":\"ingetrokken\"}", kSid);
  EXPECT_TRUE(r.stubs.Made().front()->WaitEnded(r.caller.get_token()));
  answer.set_value();
  r.Wait();
  EXPECT_EQ(r.ws->Pending(), 0u);  // no reject, no answer, no end
  for (auto& e : r.log->Entries()) EXPECT_NE(e.Outcome, kOutcomeAccepted);
  EXPECT_EQ(r.ui->CallsTo("Status Het verzoek"), (std::vector<std::string>{"Status Het verzoek van ZEPHORIN is ingetrokken."}));
  EXPECT_EQ(r.Active(), (std::vector<bool>{true, false}));
}

TEST(SignallingTest, CandidatesThatOvertakeTheOfferCheckAreHeldForItsSession) {
  Rig r;
  // The offer's check reads the policy's clock; holding that clock keeps the offer from becoming a
  // session while its candidates arrive.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, holding = false;
  r.opts.Policy.now = [&, now = r.opts.Policy.now] {
    std::unique_lock g(mu);
    if (hold) {
      holding = true;
      cv.notify_all();
      cv.wait(g, [&] { return !hold; });
    }
    return now ? now() : base::SystemClock().Now();
  };
  r.Start();
  r.Welcome();
  auto offer = r.Offer(kSid);
  {
    std::lock_guard g(mu);
    hold = true;
  }
  r.Send("offer", offer, kSid);
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, kWait, [&] { return holding; }));
  }
  const Bytes other(16, 9);
  for (int i = 0; i < 70; i++) r.Send("ice", fmt::format("{{\"candidate\":{{\"candidate\":\"candidate:{}\"}}}}", i), kSid);
  r.Send("ice", "{\"candidate\":{\"candidate\":\"candidate:elders\"}}", other);
  r.Nonce(other);  // answered only after every candidate above was read
  {
    std::lock_guard g(mu);
    hold = false;
    cv.notify_all();
  }
  r.Expect("answer");
  r.Send("ice", "{\"candidate\":{\"candidate\":\"candidate:laat\"}}", kSid);
  r.Send("end", "{\"reason\":\"klaar\"}", kSid);
  r.Wait();
  std::vector<std::string> ice;
  for (auto& e : r.stubs.Events()) {
    if (e.starts_with("ice ")) ice.push_back(e.substr(4));
  }
  std::vector<std::string> want;
  for (int i = 0; i < 64; i++) want.push_back(fmt::format("candidate:{}", i));  // at most 64 are held
  want.push_back("candidate:laat");
  EXPECT_EQ(ice, want);
}

TEST(SignallingTest, FailedStartEndsTheSessionAfterItsAcceptance) {
  Rig r;
  r.stubs.failStart = true;
  r.Start();
  r.Welcome();
  r.Send("offer", r.Offer(kSid), kSid);
  EXPECT_EQ(r.Expect("end").d.text, "{\"reason\":\"sessie beëindigd\"}");
  auto res = r.Wait();
  EXPECT_EQ(res.result, Result::Normal);
  auto entries = r.log->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Outcome, kOutcomeAccepted);
  EXPECT_EQ(std::tie(entries[1].Outcome, entries[1].Detail), std::tie(kOutcomeEnded, "opzetten mislukt"));
  EXPECT_NE(r.out->Text().find("De verbinding kon niet worden opgezet: stub: opzetten mislukt"), std::string::npos);
}

TEST(SignallingTest, CancellingDuringASessionEndsItWithoutTellingTheServer) {
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected);
    Rig r;
    r.Start();
    r.Welcome();
    r.Send("offer", r.Offer(kSid), kSid);  // no resume token
    r.Expect("answer");
    if (!connected) r.ws->Hangup();  // the session goes on without signalling
    r.caller.request_stop();
    auto res = r.Wait();
    EXPECT_EQ(res.result, Result::Normal);
    EXPECT_FALSE(res.err);
    EXPECT_EQ(r.stubs.Events().back(), "end agent gestopt 0");
    EXPECT_EQ(r.ws->Pending(), 0u);
    EXPECT_EQ(r.dialTimes.size(), 1u);  // never re-dialled
  }
}

TEST(SignallingTest, ResumeRetriesWithDoublingDelays) {
  Rig r;
  auto good = std::make_shared<FakeWs>();
  r.dialScript.push_back(nullptr);
  r.dialScript.push_back(nullptr);
  r.dialScript.push_back(good);
  r.Start();
  r.Welcome();
  Bytes token(32, 4);
  r.Send("offer", r.Offer(kSid, std::nullopt, b64(token)), kSid);
  r.Expect("answer");
  good->Push(protocol::MarshalRaw("resumed", kSid, "{}").value());

  // The run's own timers wait on the clock throughout; the resume's delays are the waits beyond them.
  int timers = -1;
  for (int same = 0; same < 50; std::this_thread::sleep_for(1ms)) {
    int n = r.clock.Waiters();
    same = n == timers ? same + 1 : 0;
    timers = n;
  }
  auto lost = r.clock.Mono();
  r.ws->Hangup();
  std::jthread pump([&](std::stop_token st) {
    while (!st.stop_requested() && !r.out->Text().contains("Verbinding met de server hersteld.")) {
      if (r.clock.Due() == 0 && r.clock.Waiters() > timers) r.clock.Advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto m = good->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->t, "resume");
  EXPECT_TRUE(m->sid.empty());
  EXPECT_EQ(m->d.text, fmt::format("{{\"sid\":\"{}\",\"token\":\"{}\"}}", b64(kSid), b64(token)));
  ASSERT_TRUE(r.out->WaitFor("Verbinding met de server hersteld.\n"));
  pump.request_stop();
  pump.join();
  ASSERT_EQ(r.dialTimes.size(), 4u);
  const base::Duration want[] = {500ms, 1500ms, 3500ms};
  for (int i = 0; i < 3; ++i) {
    auto at = r.dialTimes[i + 1] - lost;
    EXPECT_GE(at, want[i]) << i;
    EXPECT_LT(at, want[i] + 200ms) << i;
  }
  // The resumed connection carries the session on: the server's end reaches it there.
  good->Push(protocol::MarshalRaw("end", kSid, "{\"reason\":\"x\"}").value());
  auto res = r.Wait();
  EXPECT_EQ(res.result, Result::Normal);
  EXPECT_EQ(r.stubs.Events().back(), "end einde via de server 0");
}

TEST(SignallingTest, ResumedForAnotherSessionIsRefusedAndRetried) {
  Rig r;
  auto wrong = std::make_shared<FakeWs>();
  auto good = std::make_shared<FakeWs>();
  r.dialScript.push_back(wrong);
  r.dialScript.push_back(good);
  r.Start();
  r.Welcome();
  r.Send("offer", r.Offer(kSid, std::nullopt, b64(Bytes(32, 4))), kSid);
  r.Expect("answer");
  wrong->Push(protocol::MarshalRaw("resumed", Bytes(16, 1), "{}").value());
  good->Push(protocol::MarshalRaw("resumed", kSid, "{}").value());
  r.ws->Hangup();
  std::jthread pump([&](std::stop_token st) {
    while (!st.stop_requested()) {
      r.clock.Advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(r.out->WaitFor("Verbinding met de server hersteld."));
  EXPECT_TRUE(wrong->Closed());
  EXPECT_FALSE(good->Closed());
  r.caller.request_stop();
  r.Wait();
}

TEST(SignallingTest, UnverifiedOrTokenlessSessionsAreNotResumed) {
  struct Case {
    const char* name;
    bool verified;
    size_t tokenLen;
  };
  for (auto c : {Case{"not verified", false, 32}, Case{"31-byte token", true, 31}, Case{"33-byte token", true, 33}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.stubs.verifyOnStart = c.verified;
    r.dialScript.push_back(std::make_shared<FakeWs>());
    r.Start();
    r.Welcome();
    r.Send("offer", r.Offer(kSid, std::nullopt, b64(Bytes(c.tokenLen, 4))), kSid);
    r.Expect("answer");
    r.ws->Hangup();
    r.clock.Advance(10s);
    std::this_thread::sleep_for(50ms);
    // The run waits for its session, which then ends by itself.
    r.stubs.Made().front()->End("verbinding verbroken", true);
    auto res = r.Wait();
    EXPECT_EQ(res.result, Result::Normal);
    EXPECT_FALSE(res.err);
    EXPECT_EQ(r.dialTimes.size(), 1u);
  }
}

TEST(SignallingTest, BundleRefreshDoesNotCloseDuringASession) {
  Rig r;
  r.opts.BundleRefresh = 5min;
  r.Start();
  r.Welcome();
  r.Send("offer", r.Offer(kSid), kSid);
  r.Expect("answer");
  r.clock.Advance(5min);  // due, but a session runs: retried every minute
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(r.ws->Closed());
  auto session = r.stubs.Made().front();
  EXPECT_FALSE(session->Ended());
  session->End("de operator beëindigde de sessie", true);
  auto res = r.Wait();
  EXPECT_EQ(res.result, Result::Normal);
}

TEST(SignallingTest, BundleRefreshWithoutSessionClosesNormally) {
  Rig r;
  r.opts.BundleRefresh = 5min;
  r.Start();
  r.Welcome();
  r.Nonce(kSid);
  std::jthread pump([&](std::stop_token st) {
    while (!st.stop_requested() && !r.ws->Closed()) {
      r.clock.Advance(1min);
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_EQ(r.ws->WaitClosed(), std::make_pair(uint16_t{1000}, std::string("bundel vernieuwen")));
  auto res = r.Wait();
  EXPECT_EQ(res.result, Result::Normal);
  EXPECT_FALSE(res.err);
  EXPECT_NE(r.out->Text().find("Verbinding wordt vernieuwd om de bundel opnieuw op te halen.\n"), std::string::npos);
}

TEST(SignallingTest, FailedDialAndFailedKeepAlive) {
  {
    Rig r;
    r.dialScript.clear();
    auto res = RunWith(r.caller.get_token(), r.opts, r.in);
    EXPECT_EQ(res.result, Result::ConnectionFailed);
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err->Text(), "geen verbinding met ws://server.test/agent: geen server");
  }
  {
    // A ping without answer drops the connection without a closing handshake; the run ends quietly.
    Rig r;
    r.Start();
    r.Welcome();
    r.ws->failPing = true;
    std::jthread pump([&](std::stop_token st) {
      while (!st.stop_requested() && !r.ws->Closed()) {
        r.clock.Advance(5s);
        std::this_thread::sleep_for(2ms);
      }
    });
    auto res = r.Wait();
    EXPECT_EQ(res.result, Result::ConnectionFailed);
    EXPECT_FALSE(res.err);
    EXPECT_FALSE(r.ws->WaitClosed());
  }
}

// The one-time work of the sessions starts with the run, beside it: the hello does not wait for it.
TEST(SignallingTest, PreparationRunsBesideTheRunFromItsStart) {
  Rig r;
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  r.in.prepare = [&] {
    calls++;
    started.set_value();
    released.wait();
  };
  r.Start();  // the hello came while the preparation waits
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  r.caller.request_stop();
  release.set_value();
  EXPECT_EQ(r.Wait().result, Result::ConnectionFailed);
  EXPECT_EQ(calls, 1);
}

TEST(SignallingTest, UserEndRequestEndsOnlyAVerifiedSession) {
  Rig r;
  r.stubs.verifyOnStart = false;
  r.Start();
  r.Welcome();
  r.Send("offer", r.Offer(kSid), kSid);
  r.Expect("answer");
  auto session = r.stubs.Made().front();
  r.ui->ends->TrySend({});  // before the console was checked: ignored
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(session->Ended());
  r.Send("offer", r.Offer(Bytes(16, 8)), Bytes(16, 8));  // busy meanwhile
  EXPECT_EQ(r.Expect("reject").d.text, "{\"reason\":\"busy\"}");
  EXPECT_EQ(r.stubs.Events(), (std::vector<std::string>{"start"}));
  r.caller.request_stop();
  EXPECT_EQ(r.Wait().result, Result::Normal);
  EXPECT_EQ(r.stubs.Events().back(), "end agent gestopt 0");
}

TEST(SignallingTest, UserEndRequestEndsTheVerifiedSessionAndTellsTheServer) {
  Rig r;
  r.Start();
  r.Welcome();
  r.Send("offer", r.Offer(kSid), kSid);
  r.Expect("answer");
  r.ui->ends->TrySend({});
  auto m = r.Expect("end");
  EXPECT_EQ(m.sid, kSid);
  EXPECT_EQ(r.Wait().result, Result::Normal);
  EXPECT_EQ(r.stubs.Events().back(), "end de klant beëindigde de sessie 1");
}

// The read loop's mark for the service's watchdog: idle while it waits on its connection, busy while a
// handler holds it (here the session's reoffer), and idle again once the handler returns, when the loop
// answers as before.
TEST(SignallingTest, TheReadLoopIsBusyOnlyWhileAHandlerHoldsIt) {
  Rig r;
  std::promise<void> entered, letGo;
  std::shared_future<void> go = letGo.get_future().share();
  r.stubs.during = [&](const std::string& e) {
    if (e.starts_with("reoffer ")) {
      entered.set_value();
      go.wait();
    }
  };
  const auto reading = [] {
    std::vector<uint64_t> pieces;
    for (const auto& l : base::LoopMarks::Process().Looks()) {
      if (l.name == "lezen") pieces.push_back(l.piece);
    }
    return pieces;
  };
  // The answer goes out from inside the offer's handler, so the loop may still be busy for a moment after
  // it arrives: wait for the handler to return.
  const auto idle = [&] {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (reading() != std::vector<uint64_t>{0} && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return reading();
  };
  r.Start();
  r.Welcome();
  r.Send("offer", r.Offer(kSid), kSid);
  r.Expect("answer");
  EXPECT_EQ(idle(), std::vector<uint64_t>{0});

  r.Send("reoffer", "{\"sdp\":\"v=0\"}", kSid);
  entered.get_future().wait();
  const auto held = reading();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0], 0u);
  letGo.set_value();
  r.Nonce(Bytes(16, 9));
  EXPECT_EQ(idle(), std::vector<uint64_t>{0});
  r.caller.request_stop();
  r.Wait();
}

TEST(SignallingTest, SessionDurationText) {
  struct Case {
    base::Duration d;
    const char* want;
  };
  for (auto c : {Case{3723s, "1h2m3s"}, Case{120s, "2m0s"}, Case{59s, "59s"}, Case{499ms, "0s"}, Case{1500ms, "2s"},
                 Case{3600s, "1h0m0s"}}) {
    EXPECT_EQ(SessionDuration(c.d), c.want);
  }
}

TEST(SignallingTest, BinaryMessageIsAProtocolError) {
  Rig r;
  r.Start();
  r.Welcome();
  r.ws->PushBinary();
  EXPECT_EQ(r.ws->WaitClosed(), std::make_pair(uint16_t{1008}, std::string("ongeldig bericht")));
  auto res = r.Wait();
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(base::Is(*res.err, ErrProtocol)) << res.err->Text();
  EXPECT_EQ(r.ws->Pending(), 0u);
}

// A clock that notes which threads read it.
// A WebRTC session whose end the server asks for, and whose connection to the server goes just as the agent
// hears that the session is no longer active: the run ends only once the session's end is over, since the
// end's last steps still reach for the agent, which goes with the run.
TEST(SignallingTest, TheRunOutlastsItsSessionsEnd) {
  RtcEventQueue queue;
  testing::FakePeerFactory peers;
  Rig r;
  r.in.sessions = [&](SessionHost& host, SessionRequest req) -> std::shared_ptr<OfferSession> {
    auto env = EnvFromHost(host);
    env.peers = &peers;
    env.queue = &queue;
    auto s = std::make_shared<rtcSession>(std::move(env), std::move(req.sid), std::move(req.verified),
                                          std::move(req.offer));
    s->setClearActive([&host, raw = s.get()] { host.ClearActive(raw); });
    return s;
  };
  // Whether the run ended while the agent was being told that the session is no longer active.
  std::promise<bool> endedEarly;
  r.opts.OnActive = [&, record = r.opts.OnActive](bool on) {
    record(on);
    if (on) return;
    // While its connection is up, the run has not been told to end: the server drops the connection now,
    // and the read loop returns while the session still ends.
    bool ended = false;
    if (!r.ws->Closed()) {
      r.ws->Hangup();
      ended = r.EndsWithin(std::chrono::seconds(10));
    }
    endedEarly.set_value(ended);
  };
  r.Start();
  r.Welcome();
  r.Send("offer", r.Offer(kSid), kSid);
  r.Expect("answer");
  r.Send("end", R"({"reason":"operator weg"})", kSid);
  EXPECT_EQ(r.Wait().result, Result::Normal);
  auto told = endedEarly.get_future();
  ASSERT_EQ(told.wait_for(kWait), std::future_status::ready) << "the agent never heard the session go";
  EXPECT_FALSE(told.get()) << "the run ended while its session's end still went on";
  EXPECT_EQ(r.Active(), (std::vector<bool>{true, false}));
  const auto entries = r.log->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(std::tie(entries.back().Outcome, entries.back().Detail), std::tie(kOutcomeEnded, endreason::kServer));
}

// A send gives up at its limit, the wait for the send lock included, while a write that another sender has
// under way on a connection that does not take it hangs. One with a limit of its own (the end's) leaves the
// connection as it is; the run's own send (here the read loop's nonce) counts the connection as lost: it is
// dropped and the run ends as a protocol error, while that write still waits.
TEST(SignallingTest, ASendGivesUpAtItsLimitWhileAnotherWriteHangs) {
  Rig r;
  r.in.timings.send = 300ms;
  std::latch writing{1}, release{1};
  std::atomic<SessionHost*> host{nullptr};
  r.in.sessions = [&, made = r.stubs.Factory()](SessionHost& h, SessionRequest req) {
    host = &h;
    return made(h, std::move(req));
  };
  r.ws->beforeWrite = [&](std::string_view text) {
    if (text.find("\"vast\"") == std::string_view::npos) return;
    writing.count_down();
    release.wait();
  };
  r.Start();
  r.Welcome();
  r.Send("offer", r.Offer(kSid), kSid);
  r.Expect("answer");
  ASSERT_NE(host.load(), nullptr);
  std::jthread stuck([&] { (void)host.load()->Send("vast", kSid.span(), "{}"); });
  writing.wait();
  auto limited = std::async(std::launch::async, [&] {
    return host.load()->SendWithin("end", kSid.span(), R"({"reason":"sessie beëindigd"})", std::chrono::milliseconds(200));
  });
  const bool gaveUp = limited.wait_for(kWait) == std::future_status::ready;
  const bool kept = !r.ws->Closed();
  r.Send("nonce_req", "{}", Bytes(16, 9));
  (void)r.ws->WaitClosed();
  const bool dropped = r.ws->Closed();
  release.count_down();
  stuck.join();
  ASSERT_TRUE(gaveUp) << "the send waited for the other write";
  EXPECT_FALSE(limited.get());
  EXPECT_TRUE(kept) << "a send with a limit of its own dropped the connection";
  EXPECT_TRUE(dropped) << "the nonce waited for the other write";
  // The run waits for its live session, which a stop ends.
  r.caller.request_stop();
  auto res = r.Wait();
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(base::Is(*res.err, ErrProtocol)) << res.err->Text();
  EXPECT_NE(res.err->Text().find("nonce_req: verzenden duurde te lang"), std::string::npos) << res.err->Text();
}

class WatchedClock final : public base::Clock {
 public:
  base::Time Now() const override { return inner.Now(); }
  base::Duration Mono() const override {
    std::lock_guard g(mu_);
    readers_.insert(std::this_thread::get_id());
    return inner.Mono();
  }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st,
               base::Duration d, const std::function<bool()>& pred) const override {
    return inner.WaitFor(lk, cv, st, d, pred);
  }
  std::set<std::thread::id> Readers() const {
    std::lock_guard g(mu_);
    return readers_;
  }
  base::FakeClock inner;

 private:
  mutable std::mutex mu_;
  mutable std::set<std::thread::id> readers_;
};

TEST(SignallingTest, WolFloodIsRefusedBeforeAnyTaskStarts) {
  WatchedClock limiterClock;
  WolLimiter limiter(limiterClock);
  std::atomic<int> sent{0};
  Rig r;
  r.in.wol.limiter = &limiter;
  r.in.wol.interfaces = [] { return base::Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); };
  r.in.wol.send = [&](const std::string&, std::span<const uint8_t>) -> base::Status {
    ++sent;
    return {};
  };
  std::thread::id readLoop;
  r.in.dial = [&readLoop, inner = r.in.dial](std::string_view url, const WsDialOptions& o) {
    readLoop = std::this_thread::get_id();  // the run's own thread, which also reads
    return inner(url, o);
  };
  r.Start();
  r.Welcome();
  for (int i = 0; i < 200; ++i) r.Send("wol", "{\"macs\":[\"00:1a:2b:3c:4d:5e\"]}");
  r.Nonce(kSid);  // every wol before it has been dispatched
  ASSERT_TRUE(r.out->WaitFor("Wake-on-LAN: magic packet voor 1 MAC-adres(sen), 1 keer verstuurd\n"));
  // The rate rule was applied by the read loop itself, for every request.
  EXPECT_EQ(limiterClock.Readers(), std::set<std::thread::id>{readLoop});
  r.caller.request_stop();
  r.Wait();
  EXPECT_EQ(sent.load(), 1);
}

TEST(SignallingTest, StoppingDuringADialEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    size_t blockedDial;  // 0: the first dial, 1: the first resume
  };
  for (auto c : {Case{"first dial", 0}, Case{"resume", 1}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    std::atomic<bool> entered{false};
    r.in.dial = [&, n = std::make_shared<size_t>(0), inner = r.in.dial](
                    std::string_view url, const WsDialOptions& o) -> base::Result<std::unique_ptr<WsConn>> {
      if ((*n)++ != c.blockedDial) return inner(url, o);
      entered = true;
      // A server that never answers: only the dial's stop token ends the wait.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait_for(l, o.stop, 60s, [] { return false; });
      return base::Fail("geen antwoord");
    };
    std::future<RunOutcome> run;
    if (c.blockedDial == 0) {
      run = std::async(std::launch::async, [&] { return RunWith(r.caller.get_token(), r.opts, r.in); });
    } else {
      r.Start();
      r.Welcome();
      r.Send("offer", r.Offer(kSid, std::nullopt, b64(Bytes(32, 4))), kSid);
      r.Expect("answer");
      r.ws->Hangup();
    }
    while (!entered) {
      r.clock.Advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
    r.caller.request_stop();
    if (c.blockedDial == 0) {
      ASSERT_EQ(run.wait_for(kWait), std::future_status::ready) << "the run waited for its dial";
      EXPECT_EQ(run.get().result, Result::ConnectionFailed);
    } else {
      EXPECT_EQ(r.Wait().result, Result::Normal);
      EXPECT_EQ(r.stubs.Events().back(), "end agent gestopt 0");
    }
  }
}

// Runs the agent while only `spare` more threads may start, the test's own runner first. A task of the
// run's start that cannot start (the keep-alive 1, the CPU sampler 2, the end watcher 3) ends the run with
// its reason as a failed connection, and the caller connects again; without its health loop (4) the run
// goes on, and an offer whose task cannot start (4, 5) is refused as busy while the run goes on: the next
// offer, once threads can be made again, is served. Run in a process of its own as a user that has no
// other process; the exit code tells the outcome, and a hang is ended by SIGALRM.
int runWithTasksLeft(int spare) {
  if (!base::testing::becomeUnusedUser()) return 2;
  Rig r;
  // The health loop waits for its first report for as long as the run lasts.
  r.opts.Platform = std::make_shared<testing::FakePlatform<testing::FakeAvailability, testing::FakeInventoryPlatform>>();
  rlimit was{};
  if (!base::testing::leaveTasks(spare, was)) return 3;
  ::alarm(30);
  r.Start();
  if (spare <= 3) {
    auto res = r.Wait();
    if (res.result != Result::ConnectionFailed || !res.err || !res.err->Text().starts_with("taak niet te starten (") ||
        !r.ws->Closed()) {
      std::fprintf(stderr, "%d %s\n", static_cast<int>(res.result), res.err ? res.err->Text().c_str() : "");
      return 4;
    }
    return 0;
  }
  r.Welcome();
  r.Send("offer", r.Offer(kSid), kSid);
  auto refused = r.ws->Next();
  if (!refused || refused->t != "reject" || refused->d.text != R"({"reason":"busy"})") return 5;
  if (spare == 4 && !r.out->Text().contains("Taak niet te starten (gezondheid): ")) return 6;
  if (!r.out->Text().contains("Taak niet te starten (aanbod): ")) return 6;
  auto entries = r.log->Entries();
  if (entries.size() != 1 || entries[0].Outcome != kOutcomeRefused || entries[0].Check != "C11") return 7;
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 3;
  const Bytes next(16, 8);
  r.Send("offer", r.Offer(next), next);
  auto answer = r.ws->Next();
  if (!answer || answer->t != "answer") return 8;
  r.caller.request_stop();
  if (r.Wait().result != Result::Normal) return 9;
  return 0;
}

TEST(SignallingDeathTest, ATaskThatCannotStartEndsTheRunOrRefusesTheOffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int spare = 1; spare <= 5; ++spare) {
    SCOPED_TRACE(spare);
    // Ended without the exit handlers: the leak check of the sanitizer build needs a thread.
    EXPECT_EXIT(std::_Exit(runWithTasksLeft(spare)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace agent
