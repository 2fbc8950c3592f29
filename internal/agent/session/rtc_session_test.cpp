#include "internal/agent/session/rtc_session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "internal/agent/channels/inventory.h"
#include "internal/agent/channels/work_bound.h"
#include "internal/agent/testing/fake_platform.h"
#include "internal/agent/testing/webrtc_fake.h"
#include "internal/base/testing/task_limit.h"
#include "internal/httpc/testing/held_lookup.h"
#include "internal/protocol/signing.h"
#include "internal/trust/crypto.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeDataChannel;
using testing::FakePeerConnection;

struct Lines final : Writer {
  void Write(std::string_view t) override {
    std::lock_guard g(mu);
    text += t;
  }
  bool Has(std::string_view s) {
    std::lock_guard g(mu);
    return text.find(s) != std::string::npos;
  }
  std::vector<std::string> LinesWith(std::string_view s) {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      size_t end = std::min(text.find('\n', at), text.size());
      if (std::string_view(text).substr(at, end - at).find(s) != std::string_view::npos) {
        out.push_back(text.substr(at, end - at));
      }
      at = end + 1;
    }
    return out;
  }
  std::mutex mu;
  std::string text;
};

struct Sent {
  std::string type;
  std::string record;
};

protocol::ICECandidate Cand(std::string text) {
  protocol::ICECandidate c;
  c.candidate = std::move(text);
  return c;
}

std::string FpLine(std::span<const uint8_t> fp) {
  std::string l = "a=fingerprint:sha-256 ";
  for (size_t i = 0; i < fp.size(); i++) l += fmt::format("{}{:02X}", i ? ":" : "", fp[i]);
  return l + "\r\n";
}

// Waits (in real time, generously: a loaded machine may take seconds) for something another thread does.
template <class F>
bool Eventually(F f) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

bool VerifyRawSig(std::span<const uint8_t> spki, std::span<const uint8_t> msg, std::span<const uint8_t> rs) {
  if (rs.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  auto key = trust::crypto::KeyFromSPKI(spki);
  bool ok = key && n > 0 && trust::crypto::VerifyES256DER(key.get(), msg, {der, static_cast<size_t>(n)});
  OPENSSL_free(der);
  return ok;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = std::move(*NewEphemeralSigner());
    log = std::make_unique<SessionLog>(out, clock);
    platform->clock = &base::SystemClock();
    auto fp = trust::crypto::Sha256(std::span<const uint8_t>(cert));
    v.op = {.id = "anna", .name = "Anna", .org = "Helpdesk", .credentials = {}};
    v.credential.label = "Laptop";
    v.descriptor.session_id = protocol::Bytes(16, 7);
    v.descriptor.mode = "unattended";
    v.descriptor.console_fp = {.alg = "sha-256", .value = protocol::Bytes(fp.begin(), fp.end())};
    v.descriptor_hash = protocol::Bytes(32, 9);
    offer.sdp = "v=0\r\n";
    channelThreads = channelWork().used();
  }

  void TearDown() override {
    std::shared_ptr<rtcSession> last;
    {
      std::lock_guard g(sMu);  // the session's tasks may still ask cancelRun about it
      last = std::move(s);
    }
    std::weak_ptr<rtcSession> gone = last;
    if (last) last->End("einde van de test", false);
    last.reset();
    // An end finished on the session's timer task hands the session to the queue, which lets it go: the
    // queue outlives that, or the timer task would let it go itself and join itself.
    EXPECT_TRUE(Eventually([&] {
      queue.Drain();
      return gone.expired();
    }));
    // The file channel's threads outlive the session until they see its end, and read the test's clock
    // until then: they have ended before the clock goes.
    EXPECT_TRUE(Eventually([&] { return channelWork().used() <= channelThreads; }));
  }

  rtcSessionEnv Env() {
    rtcSessionEnv env;
    env.send = [this](std::string_view type, std::span<const uint8_t>, std::string_view record) -> base::Status {
      if (beforeSend) beforeSend(type);
      std::lock_guard g(mu);
      sent.push_back({std::string(type), std::string(record)});
      if (failSend) return base::Fail("weg");
      return {};
    };
    env.say = [this](std::string_view t) { out->Write(std::string(t) + "\n"); };
    env.cpu = [] { return 12.34; };
    env.clearActive = [this] { cleared++; };
    // Whoever waits for the end may let the run go at once, so the run is cancelled before the end shows.
    env.cancelRun = [this] {
      cancelled++;
      std::lock_guard g(sMu);
      if (s && s->Ended()) cancelledAfterEnd++;
    };
    env.key = key.get();
    env.platform = platform;
    env.ui = ui;
    env.out = out;
    env.log = log.get();
    env.maxSession = 8h;
    env.peers = &peers;
    env.queue = &queue;
    env.clock = &clock;
    env.timings.media.sampleWait = 5ms;
    return env;
  }

  void Make(rtcSessionEnv env) {
    auto made = std::make_shared<rtcSession>(std::move(env), v.descriptor.session_id, v, offer);
    std::lock_guard g(sMu);
    s = std::move(made);
  }
  void Make() { Make(Env()); }
  void Started(rtcSessionEnv env) {
    Make(std::move(env));
    ASSERT_TRUE(s->Start());
  }
  void Started() { Started(Env()); }
  std::shared_ptr<FakePeerConnection> pc() { return peers.Last(); }
  void State(PeerState st) {
    pc()->EmitState(st);
    queue.Drain();
  }
  // Started, connected and the console's certificate checked.
  void Live() { Live(Env()); }
  // Makes the session live on a screen source that sticks in its first NextSample, with the end's waits in
  // real time; returns once the source is stuck.
  template <class Source>
  std::shared_ptr<Source> LiveOnStuck(base::Duration stopWait, std::optional<base::Duration> byeFlush = {}) {
    auto stuck = std::make_shared<Source>();
    auto env = Env();
    env.platform = stuck;
    env.timings.media.stopWait = stopWait;
    if (byeFlush) env.timings.byeFlush = *byeFlush;
    env.clock = &base::SystemClock();
    Live(env);
    stuck->entered.wait();
    return stuck;
  }
  // Ready once every event posted to the shared queue before it has run.
  std::future<void> Mark() {
    auto ran = std::make_shared<std::promise<void>>();
    auto later = ran->get_future();
    queue.Post([ran] { ran->set_value(); });
    return later;
  }
  void Live(rtcSessionEnv env) {
    Started(std::move(env));
    {
      std::lock_guard g(pc()->mu);
      pc()->remoteCertificate = cert;
    }
    State(PeerState::Connected);
    ASSERT_TRUE(s->Verified());
  }
  std::shared_ptr<FakeDataChannel> Open(std::string label, bool ordered = true, std::optional<int> rtx = std::nullopt) {
    auto ch = std::make_shared<FakeDataChannel>(std::move(label), ordered, rtx);
    pc()->EmitChannel(ch);
    queue.Drain();
    return ch;
  }
  void Say(const std::shared_ptr<FakeDataChannel>& ch, std::string text) {
    ch->Receive({.text = true, .data = std::move(text)});
    queue.Drain();
  }
  std::vector<Sent> SentOf(std::string_view type) {
    std::lock_guard g(mu);
    std::vector<Sent> r;
    for (auto& m : sent)
      if (m.type == type) r.push_back(m);
    return r;
  }
  std::vector<std::string> Texts(const std::shared_ptr<FakeDataChannel>& ch) {
    std::vector<std::string> r;
    for (auto& m : ch->Sent()) r.push_back(m.data);
    return r;
  }
  std::vector<std::string> Outcomes() {
    std::vector<std::string> r;
    for (auto& e : log->Entries()) r.push_back(e.Outcome + "/" + e.Check + "/" + e.Detail);
    return r;
  }

  base::FakeClock clock;
  size_t channelThreads = 0;  // of the process's channel threads, those that ran before the test
  RtcEventQueue queue;
  testing::FakePeerFactory peers;
  std::shared_ptr<testing::FullFakePlatform> platform = std::make_shared<testing::FullFakePlatform>();
  std::shared_ptr<testing::FullFakeUI> ui = std::make_shared<testing::FullFakeUI>();
  std::shared_ptr<Lines> out = std::make_shared<Lines>();
  std::unique_ptr<SessionLog> log;
  std::unique_ptr<Signer> key;
  std::vector<uint8_t> cert{'c', 'e', 'r', 't'};
  trust::Verified v;
  protocol::Offer offer;

  std::mutex mu;
  std::vector<Sent> sent;
  bool failSend = false;
  std::function<void(std::string_view type)> beforeSend;
  std::atomic<int> cleared{0}, cancelled{0}, cancelledAfterEnd{0};
  std::mutex sMu;  // over s where a session's task (cancelRun) reads it besides the test's thread
  std::shared_ptr<rtcSession> s;
};

TEST(IceServers, AllowListAndRebuiltURLs) {
  std::vector<std::string> allowed{"turn.example"};
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"turn:turn.example", true},
      {"turn:TURN.Example:3478?transport=udp", true},
      {"turns:turn.example:5349", true},
      {"stun:turn.example", true},
      {"TURN:turn.example", false},
      {"turn:other.example", false},
      {"turn:evil.example@turn.example", true},  // the host is what counts
      {"turn:turn.example.evil", false},
      {"http://turn.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(turnHostAllowed(c.url, allowed), c.allowed) << c.url;
  EXPECT_TRUE(turnHostAllowed("turn:anything", {}));
  EXPECT_FALSE(turnHostAllowed("turnx:anything", {}));

  EXPECT_TRUE(iceServers(std::nullopt, allowed).empty());
  protocol::TURN t{.urls = {"turn:other.example", "turn:x@TURN.example:3478?transport=tcp&x=1"},
                   .username = "u",
                   .credential = "p"};
  auto got = iceServers(t, allowed);
  ASSERT_EQ(got.size(), 1u);
  // Rebuilt from its parts: no user information, no other parameters.
  EXPECT_EQ(got[0].urls, std::vector<std::string>{"turn:TURN.example:3478?transport=tcp"});
  EXPECT_EQ(got[0].username, "u");

  t.urls = {"turn:other.example"};
  EXPECT_TRUE(iceServers(t, allowed).empty());

  t.urls.assign(6, "turn:turn.example");
  EXPECT_EQ(iceServers(t, allowed).at(0).urls.size(), 4u);
  t.username.assign(129, 'u');
  EXPECT_TRUE(iceServers(t, allowed).empty());
  t.username.assign(128, 'u');
  EXPECT_EQ(iceServers(t, allowed).size(), 1u);
}

TEST(ConsoleCert, MissingOrForeignIsRefusedUnderC13) {
  std::vector<uint8_t> der{1, 2, 3};
  auto sum = trust::crypto::Sha256(std::span<const uint8_t>(der));
  protocol::Fingerprint fp{.alg = "sha-256", .value = protocol::Bytes(sum.begin(), sum.end())};
  EXPECT_FALSE(checkConsoleCert(der, fp));
  auto none = checkConsoleCert(std::nullopt, fp);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->check, "C13");
  EXPECT_EQ(none->detail, "geen certificaat van de console");
  auto other = checkConsoleCert(std::vector<uint8_t>{1, 2, 4}, fp);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->reason, "fingerprint_mismatch");
  EXPECT_EQ(other->detail, "certificaat van de console hoort niet bij console_fp");
}

// The relay servers' names are looked up in the set-up, before the connection is made, each name once:
// the connection is given addresses only, and a name without an IPv4 address leaves its URLs out, said once.
TEST_F(SessionTest, RelayNamesAreLookedUpBeforeTheConnectionIsMade) {
  offer.turn = protocol::TURN{.urls = {"turn:relay.test:3478?transport=udp", "turns:RELAY.test", "stun:192.0.2.9",
                                       "turn:v6only.test"},
                              .username = "u",
                              .credential = "p"};
  httpc::testing::HeldLookup lookup;
  auto env = Env();
  env.lookup = lookup.Fn();
  Make(env);
  auto started = std::async(std::launch::async, [this] { return s->Start(); });
  ASSERT_TRUE(Eventually([&] { return lookup.Asked() == 1; }));
  lookup.Answer({"2001:db8::1", "192.0.2.7"});
  ASSERT_TRUE(Eventually([&] { return lookup.Asked() == 2; }));
  lookup.Answer({"2001:db8::2"});
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(started.get());
  ASSERT_EQ(pc()->config.iceServers.size(), 1u);
  EXPECT_EQ(pc()->config.iceServers[0].urls,
            (std::vector<std::string>{"turn:192.0.2.7:3478?transport=udp", "turns:192.0.2.7", "stun:192.0.2.9"}));
  EXPECT_EQ(pc()->config.iceServers[0].username, "u");
  EXPECT_EQ(lookup.Asked(), 2);
  EXPECT_EQ(out->LinesWith("[relay]"),
            std::vector<std::string>{"[relay] server niet gebruikt: v6only.test: geen IPv4-adres"});
  EXPECT_EQ(SentOf("answer").size(), 1u);
}

// A relay name that is not found within the set-up's time for it is left out, said once, and the session
// answers with what is left; the session's end and the run's stop end the wait at once, without a
// connection or an answer.
TEST_F(SessionTest, TheWaitForARelayNameIsBounded) {
  enum Until { kTime, kEnd, kRunStop };
  for (Until until : {kTime, kEnd, kRunStop}) {
    SCOPED_TRACE(until);
    offer.turn = protocol::TURN{.urls = {"turn:slow.test", "turn:slow.test?transport=tcp", "turn:192.0.2.9"},
                                .username = "u",
                                .credential = "p"};
    httpc::testing::HeldLookup lookup;
    std::stop_source run;
    auto env = Env();
    env.lookup = lookup.Fn();
    env.runStop = run.get_token();
    env.timings.relayLookup = 5s;
    out = std::make_shared<Lines>();
    env.out = out;
    const size_t madeBefore = peers.Made().size();
    const size_t answersBefore = SentOf("answer").size();
    const int waitsBefore = clock.Waiters();
    Make(env);
    auto started = std::async(std::launch::async, [this] { return s->Start(); });
    // Whatever fails below, the set-up's wait ends before the test waits for it.
    struct Release {
      std::stop_source& run;
      ~Release() { run.request_stop(); }
    } release{run};
    // The session's timer task waits on the clock too.
    ASSERT_TRUE(Eventually([&] { return lookup.Asked() == 1 && clock.Waiters() == waitsBefore + 2; }))
        << clock.Waiters() << " waits, " << waitsBefore << " before";
    if (until == kTime) {
      clock.Advance(4999ms);
      EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout);
      clock.Advance(1ms);
    } else if (until == kEnd) {
      s->End(endreason::kServer, false);
    } else {
      run.request_stop();
    }
    ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
    auto st = started.get();
    EXPECT_EQ(lookup.Asked(), 1);
    if (until == kTime) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(pc()->config.iceServers.at(0).urls, std::vector<std::string>{"turn:192.0.2.9"});
      EXPECT_EQ(out->LinesWith("[relay]"),
                std::vector<std::string>{"[relay] server niet gebruikt: slow.test: niet op tijd gevonden"});
      EXPECT_EQ(SentOf("answer").size(), answersBefore + 1);
    } else {
      // An ended session's set-up is no failure; the run's stop is one, which ends the session.
      EXPECT_EQ(st.has_value(), until == kEnd);
      EXPECT_EQ(peers.Made().size(), madeBefore);
      EXPECT_TRUE(out->LinesWith("[relay]").empty());
      EXPECT_EQ(SentOf("answer").size(), answersBefore);
    }
    s->End(endreason::kServer, false);
    {
      std::lock_guard g(sMu);
      s.reset();
    }
    queue.Drain();  // which lets the session go, and its timer task with it
  }
}

TEST_F(SessionTest, AnswerIsSignedOverOwnFingerprintAndHeldCandidatesFollowIt) {
  Make();
  // Candidates from the server before the answer are held, at most 64.
  for (int i = 0; i < 70; i++) s->AddRemoteICE(Cand(fmt::format("candidate:r{}", i)));
  ASSERT_TRUE(s->Start());
  ASSERT_EQ(SentOf("answer").size(), 1u);
  protocol::AnswerMsg m;
  ASSERT_TRUE(protocol::DecodeStrict(SentOf("answer")[0].record, m));
  protocol::Answer a;
  ASSERT_TRUE(protocol::DecodeStrict(m.answer_b64.view(), a));
  EXPECT_EQ(a.type, "brindlemark.answer");
  EXPECT_EQ(a.session_id, v.descriptor.session_id);
  EXPECT_EQ(a.descriptor_hash, v.descriptor_hash);
  EXPECT_EQ(a.agent_fp.value, protocol::Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                               21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}));
  EXPECT_TRUE(VerifyRawSig(key->SPKI(), protocol::SignedMessage(protocol::Context::kAnswer, m.answer_b64.span()),
                           m.answer_sig.span()));
  EXPECT_EQ(pc()->remoteCandidates.size(), 64u);
  EXPECT_EQ(pc()->config.videoTrackId, "screen");
  EXPECT_TRUE(out->Has("Verbinding wordt opgezet..."));

  // After the answer, remote candidates go straight in until 256 have come in this session.
  for (int i = 0; i < 200; i++) s->AddRemoteICE(Cand("candidate:late"));
  EXPECT_EQ(pc()->remoteCandidates.size(), 64u + 186u);
}

TEST_F(SessionTest, OwnCandidatesAreHeldUntilTheAnswerAtMost64) {
  Make();
  // The connection exists only inside Start; fail the answer's send to look at the held candidates.
  failSend = true;
  ASSERT_FALSE(s->Start());
  failSend = false;
  for (int i = 0; i < 65; i++) pc()->EmitCandidate({.candidate = fmt::format("candidate:{}", i), .sdpMid = "0", .sdpMLineIndex = 0, .usernameFragment = ""});
  queue.Drain();
  EXPECT_TRUE(SentOf("ice").empty());
  // A renegotiation answer releases what is held.
  {
    std::lock_guard g(pc()->mu);
    pc()->remoteCertificate = cert;
  }
  State(PeerState::Connected);
  ASSERT_TRUE(s->Verified());
  s->Reoffer("v=0\r\n" + FpLine(v.descriptor.console_fp.value));
  ASSERT_TRUE(Eventually([&] { return SentOf("ice").size() == 64u; }));
  EXPECT_EQ(SentOf("reanswer").size(), 1u);
  auto ice = SentOf("ice");
  ASSERT_EQ(ice.size(), 64u);
  EXPECT_EQ(ice[0].record, R"({"candidate":{"candidate":"candidate:0","sdpMid":"0","sdpMLineIndex":0}})");
  EXPECT_TRUE(out->Has("Verbinding wordt hersteld..."));
}

// The event queue that every session shares hands its own candidates over and goes on: a send that waits
// on the server's connection holds the session's candidate task, never the queue. Meanwhile at most 64 wait
// (the rest are dropped), and once the send goes through they reach the server in the order gathered.
TEST_F(SessionTest, AnOwnCandidateNeverHoldsTheEventQueue) {
  std::promise<void> letGo;
  std::shared_future<void> go = letGo.get_future().share();
  auto waiting = std::make_shared<std::atomic<int>>(0);
  // Set before the session's tasks run, and kept with what it uses until the session has gone.
  beforeSend = [go, waiting](std::string_view type) {
    if (type != "ice") return;
    ++*waiting;
    go.wait();
  };
  Live();
  const auto emit = [&](int i) {
    pc()->EmitCandidate({.candidate = fmt::format("candidate:{}", i), .sdpMid = "0", .sdpMLineIndex = 0, .usernameFragment = ""});
  };
  emit(0);
  const bool sendHeld = Eventually([&] { return waiting->load() == 1; });
  for (int i = 1; i < 70; i++) emit(i);
  const bool wentOn = Mark().wait_for(20s) == std::future_status::ready;
  letGo.set_value();
  EXPECT_TRUE(sendHeld);
  EXPECT_TRUE(wentOn) << "the event queue waited for a candidate's send";
  ASSERT_TRUE(Eventually([&] { return SentOf("ice").size() >= 65u; }));
  queue.Drain();
  auto ice = SentOf("ice");
  ASSERT_EQ(ice.size(), 65u);
  for (int i = 0; i < 65; i++) {
    EXPECT_EQ(ice[i].record, fmt::format(R"({{"candidate":{{"candidate":"candidate:{}","sdpMid":"0","sdpMLineIndex":0}}}})", i));
  }
}

TEST_F(SessionTest, ForeignConsoleCertificateEndsBeforeAnyService) {
  log->Add({.Operator = "anna", .Outcome = "geaccepteerd"});
  Started();
  auto control = Open("control");
  {
    std::lock_guard g(pc()->mu);
    pc()->remoteCertificate = std::vector<uint8_t>{'o', 't', 'h', 'e', 'r'};
  }
  State(PeerState::Connected);
  ASSERT_TRUE(Eventually([&] { return s->Ended(); }));
  EXPECT_EQ(Outcomes(), (std::vector<std::string>{"geaccepteerd//", "geweigerd/C13/certificaat van de console hoort niet bij console_fp",
                                                  "beëindigd//fingerprint_mismatch"}));
  EXPECT_EQ(SentOf("end").size(), 1u);
  EXPECT_TRUE(SentOf("reject").empty());
  // Nothing but the bye reached the console; no screen list, no media.
  EXPECT_EQ(Texts(control), std::vector<std::string>{R"({"k":"bye","reason":"sessie beëindigd"})"});
  EXPECT_TRUE(platform->CallsTo("StartVideo").empty());
  EXPECT_TRUE(out->Has("de console is niet degene die de operator heeft ondertekend"));
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(cancelled, 1);
}

TEST_F(SessionTest, DisconnectionTimerEndsAfter45SecondsNotBefore) {
  Live();
  State(PeerState::Disconnected);
  clock.Advance(44s);
  {
    // A check run again would now refuse the console and end the session.
    std::lock_guard g(pc()->mu);
    pc()->remoteCertificate = std::vector<uint8_t>{'o', 't', 'h', 'e', 'r'};
  }
  State(PeerState::Connected);
  EXPECT_FALSE(s->Ended());
  EXPECT_EQ(ui->CallsTo("SessionStarted").size(), 1u);
  State(PeerState::Failed);
  clock.Advance(44s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(s->Ended());
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return s->Ended(); }));
  EXPECT_TRUE(out->Has("De sessie is beëindigd (verbinding weggevallen)."));
  EXPECT_EQ(SentOf("end").size(), 1u);
  // One check per session: the second connected did not check the certificate again.
  EXPECT_EQ(Outcomes(), std::vector<std::string>{"beëindigd//verbinding weggevallen"});
  EXPECT_FALSE(log->Entries().back().Duration.empty());
}

TEST_F(SessionTest, ConsoleThatNeverConnectsDoesNotHoldTheHost) {
  Started();
  State(PeerState::Connecting);
  clock.Advance(44s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(s->Ended());
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return s->Ended(); }));
  EXPECT_EQ(log->Entries().back().Detail, "verbinding weggevallen");
  EXPECT_EQ(SentOf("end").size(), 1u);
}

TEST_F(SessionTest, MaximumSessionTime) {
  Live();
  clock.Advance(8h);
  ASSERT_TRUE(Eventually([&] { return s->Ended(); }));
  EXPECT_EQ(log->Entries().back().Detail, "maximale sessieduur bereikt");
  EXPECT_EQ(log->Entries().back().Duration, "8h0m0s");
  EXPECT_EQ(ui->CallsTo("SessionEnded").size(), 1u);
}

TEST_F(SessionTest, SessionEndedByItsOwnTimerIsReleasedOffThatTimer) {
  Live();
  // As the agent does: clearing the active session drops the last reference to it, here on the
  // timer's own task, which the session's destructor joins.
  std::weak_ptr<rtcSession> weak = s;
  struct holder {
    std::mutex mu;
    std::shared_ptr<rtcSession> s;
  };
  auto held = std::make_shared<holder>();
  {
    std::lock_guard g(sMu);
    held->s = std::move(s);
  }
  held->s->setClearActive([held] {
    std::shared_ptr<rtcSession> last;
    {
      std::lock_guard g(held->mu);
      last = std::move(held->s);
    }
  });
  clock.Advance(8h);
  ASSERT_TRUE(Eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(out->Has("De sessie is beëindigd (maximale sessieduur bereikt)."));
}

TEST_F(SessionTest, EndsOnceAndOnlyTellsTheServerWhenAsked) {
  Live();
  auto control = Open("control");
  s->End(endreason::kServer, false);
  s->End(endreason::kOperator, true);
  EXPECT_TRUE(SentOf("end").empty());
  EXPECT_EQ(log->Entries().size(), 1u);
  EXPECT_EQ(log->Entries()[0].Detail, "einde via de server");
  EXPECT_TRUE(pc()->Closed());
  // The bye went out and the control channel was closed after it, so that the bye is delivered
  // before the connection goes.
  EXPECT_EQ(Texts(control).back(), R"({"k":"bye","reason":"sessie beëindigd"})");
  EXPECT_TRUE(control->ClosedByUs());
  EXPECT_TRUE(platform->CallsTo("StopVideo").size() == 1u);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(cancelledAfterEnd, 0);
  // Messages after the end have no effect.
  Say(control, R"({"k":"view","on":true})");
  EXPECT_FALSE(out->Has("Alleen meekijken"));
}

TEST_F(SessionTest, EndBeforeTheAnswerHasNoDurationAndTellsTheUserTheRequestWasWithdrawn) {
  // The server's end arrives before the set-up, while it builds the connection, or while the answer
  // goes out on a connection that is going down: the offer was withdrawn, which is no failed set-up.
  enum When { kBefore, kBuilding, kAnswering };
  for (When when : {kBefore, kBuilding, kAnswering}) {
    SCOPED_TRACE(when);
    log = std::make_unique<SessionLog>(out, clock);
    ui->ClearCalls();
    auto env = Env();
    if (when == kBuilding) env.settingEngine = [this](PeerConfig&) { s->End(endreason::kServer, false); };
    beforeSend = [&](std::string_view type) {
      if (when == kAnswering && type == "answer") {
        s->End(endreason::kServer, false);
        failSend = true;
      }
    };
    s = std::make_shared<rtcSession>(env, v.descriptor.session_id, v, offer);
    if (when == kBefore) s->End(endreason::kServer, false);
    EXPECT_TRUE(s->Start());
    beforeSend = nullptr;
    failSend = false;
    ASSERT_TRUE(Eventually([&] { return s->Ended(); }));
    ASSERT_EQ(log->Entries().size(), 1u);
    EXPECT_EQ(log->Entries().at(0).Detail, "einde via de server");
    EXPECT_TRUE(log->Entries().at(0).Duration.empty());
    EXPECT_EQ(ui->CallsTo("Status"), std::vector<std::string>{"Status Het verzoek van ZEPHORIN is ingetrokken."});
    EXPECT_TRUE(ui->CallsTo("SessionEnded").empty());
    EXPECT_TRUE(SentOf("end").empty());
  }
}

TEST_F(SessionTest, RenegotiationLimitsAndFingerprintChecks) {
  Live();
  std::string good = "v=0\r\n" + FpLine(v.descriptor.console_fp.value);
  const auto numbered = [&](int i) { return good + fmt::format("a=x-nr:{}\r\n", i); };
  for (int i = 0; i < 7; i++) s->Reoffer(numbered(i));
  clock.Advance(60s);
  s->Reoffer(numbered(7));
  // The seventh within the window is ignored, and the session goes on; the next window takes one again. The
  // renegotiations run one after the other, in the order they came.
  std::vector<std::string> want{offer.sdp};
  for (int i : {0, 1, 2, 3, 4, 5, 7}) want.push_back(numbered(i));
  ASSERT_TRUE(Eventually([&] { return SentOf("reanswer").size() == 7u; }));
  {
    std::lock_guard g(pc()->mu);
    EXPECT_EQ(pc()->offers, want);
  }
  EXPECT_FALSE(s->Ended());

  struct Case {
    std::string sdp;
    std::string_view reason;
    std::function<void(FakePeerConnection&)> setup;
  } cases[] = {
      {"v=0\r\n", endreason::kBadReoffer, {}},
      {"v=0\r\na=fingerprint:sha-256 zz\r\n", endreason::kBadReoffer, {}},
      {"v=0\r\n" + FpLine(std::vector<uint8_t>(32, 0xAA)), endreason::kKeyChanged, {}},
      {good + FpLine(std::vector<uint8_t>(32, 0xAA)), endreason::kKeyChanged, {}},
      {good, endreason::kReofferRefused, [](FakePeerConnection& p) { p.offerError = base::Error("nee"); }},
      {good, endreason::kReanswerFailed, [](FakePeerConnection& p) { p.answerError = base::Error("nee"); }},
  };
  s->End("einde van de test", false);
  for (auto& c : cases) {
    log = std::make_unique<SessionLog>(out, clock);
    Live();
    if (c.setup) {
      std::lock_guard g(pc()->mu);
      c.setup(*pc());
    }
    s->Reoffer(c.sdp);
    ASSERT_TRUE(Eventually([&] { return s->Ended(); })) << c.reason;
    EXPECT_EQ(log->Entries().back().Detail, c.reason);
  }
}

// A renegotiation is handed over: the thread that hands it (the signalling read loop, which every session
// shares) goes on at once while webrtcbin's steps wait. What follows keeps the order the read loop gave it
// when it waited: the reanswer, then the own candidates held meanwhile, and a console's candidate that came
// after the offer reaches the connection only after that offer was applied.
TEST_F(SessionTest, ARenegotiationNeverHoldsTheReadLoop) {
  Live();
  {
    std::lock_guard g(pc()->mu);
    pc()->holdSteps = true;
  }
  const int before = pc()->StepsBegun();
  std::atomic<bool> handed{false};
  std::thread loop([&] {
    SharedThread shared;
    s->Reoffer("v=0\r\n" + FpLine(v.descriptor.console_fp.value));
    s->AddRemoteICE(Cand("candidate:erna"));
    handed = true;
  });
  const bool wentOn = Eventually([&] { return handed.load(); });
  ASSERT_TRUE(Eventually([&] { return pc()->StepsBegun() > before; }));
  pc()->EmitCandidate({.candidate = "candidate:eigen", .sdpMid = "0", .sdpMLineIndex = 0, .usernameFragment = ""});
  queue.Drain();
  const bool iceHeld = SentOf("ice").empty();
  bool remoteHeld;
  {
    std::lock_guard g(pc()->mu);
    remoteHeld = pc()->remoteCandidates.empty();
  }
  pc()->ReleaseSteps();
  loop.join();
  EXPECT_TRUE(wentOn) << "the read loop waited for the renegotiation's steps";
  EXPECT_TRUE(iceHeld);
  EXPECT_TRUE(remoteHeld);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(pc()->mu);
    return pc()->remoteCandidates.size() == 1u;
  }));
  ASSERT_TRUE(Eventually([&] { return SentOf("ice").size() == 1u; }));
  std::vector<std::string> order;
  {
    std::lock_guard g(mu);
    for (const auto& m : sent) {
      if (m.type == "reanswer" || m.type == "ice") order.push_back(m.type);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"reanswer", "ice"}));
  EXPECT_EQ(pc()->remoteCandidates.at(0).candidate, "candidate:erna");
  EXPECT_FALSE(s->Ended());
}

// A renegotiation's steps share one budget: steps that are each slow, or one that webrtcbin never answers,
// end the session with the reason of the step that ran out once the budget is spent, not after each
// step's own wait.
TEST_F(SessionTest, ARenegotiationEndsWithinItsBudget) {
  struct Case {
    const char* name;
    std::chrono::milliseconds step;
    bool hold;
    std::string_view reason;
  } cases[] = {
      {"three steps, each well within its own wait", 1200ms, false, endreason::kReanswerFailed},
      {"a step never answered", 0ms, true, endreason::kReofferRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_unique<SessionLog>(out, clock);
    auto env = Env();
    env.timings.renegotiation = 2s;
    Live(env);
    {
      std::lock_guard g(pc()->mu);
      pc()->stepTime = c.step;
      pc()->holdSteps = c.hold;
    }
    s->Reoffer("v=0\r\n" + FpLine(v.descriptor.console_fp.value));
    ASSERT_TRUE(Eventually([&] { return s->Ended(); })) << "not ended after " << pc()->StepsBegun() << " steps";
    EXPECT_EQ(log->Entries().back().Detail, c.reason);
    EXPECT_TRUE(SentOf("reanswer").empty());
  }
}

TEST_F(SessionTest, ChannelAcceptance) {
  Live();
  struct Case {
    std::string label;
    bool ordered;
    std::optional<int> rtx;
    bool accepted;
  } cases[] = {
      {"control", true, std::nullopt, true},  {"control", true, std::nullopt, false},
      {"input", true, std::nullopt, true},    {"input", true, std::nullopt, true},
      {"chat", true, 0, false},               {"chat", false, std::nullopt, false},
      {"chat", true, std::nullopt, true},     {"chat", true, std::nullopt, false},
      {"Control", true, std::nullopt, false}, {"video", true, std::nullopt, false},
      {"clip", true, std::nullopt, false},  // the platform has no clipboard now
      {"draw", true, std::nullopt, false},    {"term", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto ch = Open(c.label, c.ordered, c.rtx);
    EXPECT_EQ(!ch->ClosedByUs(), c.accepted) << c.label;
  }
  platform->SetDrawer(std::make_shared<testing::FakeDrawer>(*platform));
  auto draw = Open("draw");
  EXPECT_FALSE(draw->ClosedByUs());
  Say(draw, R"({"k":"pt","x":1,"y":2,"c":3})");
  EXPECT_EQ(platform->CallsTo("DrawPoint"), std::vector<std::string>{"DrawPoint 1 2 3"});
  ui->ready = false;
  s->End("x", false);
  EXPECT_EQ(platform->CallsTo("DrawClear").size(), 1u);  // whatever is still shown goes with the session
  Live();
  EXPECT_TRUE(Open("chat")->ClosedByUs());
}

TEST_F(SessionTest, ChatServesAfterTheCertificateCheckUntilTheEnd) {
  Started();
  auto chat = Open("chat");
  Say(chat, R"({"k":"msg","t":"te vroeg"})");
  EXPECT_TRUE(ui->CallsTo("Chat").empty());
  {
    std::lock_guard g(pc()->mu);
    pc()->remoteCertificate = cert;
  }
  State(PeerState::Connected);  // the channel is open already: the chat starts with the check
  EXPECT_EQ(ui->CallsTo("Chat"), std::vector<std::string>{"ChatStart Anna van Helpdesk"});
  Say(chat, R"({"k":"msg","t":"hallo"})");
  chat->Receive({.text = false, .data = R"({"k":"msg","t":"binair"})"});
  queue.Drain();
  ASSERT_TRUE(ui->typed->TrySend("hoi"));
  ASSERT_TRUE(Eventually([&] { return !chat->Sent().empty(); }));
  EXPECT_EQ(Texts(chat), std::vector<std::string>{R"({"k":"msg","t":"hoi"})"});
  s->End("einde", false);
  ASSERT_TRUE(Eventually([&] { return !ui->CallsTo("ChatStop").empty(); }));
  EXPECT_EQ(ui->CallsTo("Chat"),
            (std::vector<std::string>{"ChatStart Anna van Helpdesk", "ChatShow hallo", "ChatStop"}));
}

TEST_F(SessionTest, ControlChannelAnnouncesScreensAndCapsThenStats) {
  platform->monitors = {{.i = 0, .w = 1280, .h = 720, .primary = true}, {.i = 1, .w = 800, .h = 600}};
  Started();
  auto control = Open("control");
  // Nothing is acted on before the certificate check.
  Say(control, R"({"k":"view","on":true})");
  EXPECT_TRUE(control->Sent().empty());
  {
    std::lock_guard g(pc()->mu);
    pc()->remoteCertificate = cert;
  }
  State(PeerState::Connected);
  s->statsTick();
  auto texts = Texts(control);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0],
            R"({"k":"monitors","list":[{"i":0,"w":1280,"h":720,"primary":true},{"i":1,"w":800,"h":600,"primary":false}]})");
  EXPECT_EQ(texts[1], R"({"k":"caps","modes":["normaal","veilig"],"block":true,"all_mon":true,"privacy":true})");
  EXPECT_EQ(texts[2], R"({"k":"stats","cpu":12.3})");
  EXPECT_TRUE(out->Has("Verbonden met Anna."));
  EXPECT_EQ(ui->CallsTo("SessionStarted"), std::vector<std::string>{"SessionStarted Anna Helpdesk"});

  // Two screens and all-screens capture: screen 16 is a valid choice, for input and picture alike.
  ASSERT_TRUE(Eventually([&] { return !platform->CallsTo("StartVideo").empty(); }));
  platform->ClearCalls();
  Say(control, R"({"k":"monitor","i":16})");
  EXPECT_EQ(platform->CallsTo("SetMonitor"), std::vector<std::string>{"SetMonitor 16"});
  EXPECT_TRUE(Eventually([&] { return !platform->CallsTo("SetVideo 16").empty(); }));
  Say(control, R"({"k":"monitor","i":2})");
  EXPECT_EQ(platform->CallsTo("SetMonitor").size(), 1u);
}

// The platform may learn its screens only after the list went out (the service's relay gives a
// placeholder until its helper first reports): the console then gets the list again, once per change.
TEST_F(SessionTest, AChangedScreenListIsSentAgain) {
  platform->monitors = {{.i = 0, .w = 1920, .h = 1080, .primary = true}};
  Live();
  auto control = Open("control");
  ASSERT_TRUE(Eventually([&] { return !platform->CallsTo("StartVideo").empty(); }));
  auto since = [&](size_t from) {
    auto t = Texts(control);
    return std::vector<std::string>(t.begin() + static_cast<std::ptrdiff_t>(from), t.end());
  };
  size_t before = Texts(control).size();
  s->statsTick();
  EXPECT_EQ(since(before), std::vector<std::string>{R"({"k":"stats","cpu":12.3})"});  // unchanged: no list

  {
    std::lock_guard lk(platform->FakePlatformCore::mu);
    platform->monitors = {{.i = 0, .w = 1280, .h = 720, .primary = true}, {.i = 1, .w = 800, .h = 600}};
  }
  before = Texts(control).size();
  s->statsTick();
  EXPECT_EQ(since(before),
            (std::vector<std::string>{
                R"({"k":"monitors","list":[{"i":0,"w":1280,"h":720,"primary":true},{"i":1,"w":800,"h":600,"primary":false}]})",
                R"({"k":"caps","modes":["normaal","veilig"],"block":true,"all_mon":true,"privacy":true})",
                R"({"k":"stats","cpu":12.3})"}));
  before = Texts(control).size();
  s->statsTick();
  EXPECT_EQ(since(before), std::vector<std::string>{R"({"k":"stats","cpu":12.3})"});
}

TEST_F(SessionTest, ControlMessages) {
  platform->monitors = {{.i = 0, .w = 1280, .h = 720, .primary = true}};
  Live();
  auto control = Open("control");
  auto last = [&] { return Texts(control).back(); };
  ASSERT_TRUE(Eventually([&] { return !platform->CallsTo("StartVideo").empty(); }));

  struct Quality {
    std::string msg;
    std::string video;
  } quality[] = {
      {R"({"k":"quality","fps":0.5,"kbps":100})", "SetVideo 0 1 200"},
      {R"({"k":"quality","fps":75,"kbps":50000})", "SetVideo 0 60 20000"},
      {R"({"K":"quality","FPS":24.9,"extra":1})", "SetVideo 0 24 20000"},  // kbps left as it was
  };
  for (const auto& q : quality) {
    platform->ClearCalls();
    Say(control, q.msg);
    ASSERT_TRUE(Eventually([&] { return !platform->CallsTo("SetVideo").empty(); })) << q.msg;
    EXPECT_EQ(platform->CallsTo("SetVideo").back(), q.video);
  }

  // Oversized, malformed or wrongly typed messages are ignored without a reply.
  size_t before = control->Sent().size();
  std::string big = R"({"k":"view","on":true,"pad":")" + std::string(1024, 'x') + "\"}";
  Say(control, big.substr(0, 1025));
  Say(control, R"({"k":"view","on":"ja"})");
  Say(control, "[1]");
  control->Receive({.text = false, .data = R"({"k":"view","on":true})"});
  queue.Drain();
  EXPECT_EQ(control->Sent().size(), before);

  Say(control, R"({"k":"view","on":true})");
  EXPECT_EQ(last(), R"({"k":"view","on":true})");
  EXPECT_EQ(ui->CallsTo("FileNote").size(), 1u);
  Say(control, R"({"k":"view","on":true})");
  EXPECT_EQ(last(), R"({"k":"view","on":true})");
  EXPECT_EQ(ui->CallsTo("FileNote").size(), 1u);  // the same value again only repeats the message

  // Blocking is switched on a thread of its own, which answers.
  Say(control, R"({"k":"block","on":true})");
  EXPECT_TRUE(Eventually([&] { return last() == R"({"k":"block","on":true})"; })) << last();
  Say(control, R"({"k":"block"})");
  EXPECT_TRUE(Eventually([&] { return last() == R"({"k":"block"})"; })) << last();

  platform->ClearCalls();
  Say(control, R"({"k":"monitor","i":16})");  // one screen: all screens is no choice
  Say(control, R"({"k":"monitor","i":1})");
  EXPECT_TRUE(platform->CallsTo("SetMonitor").empty());

  Say(control, R"({"k":"restart","mode":"reboot-now"})");
  ASSERT_TRUE(Eventually([&] { return last() == R"({"k":"restart_failed","reason":"deze pc kan dat niet"})"; }));

  {
    std::lock_guard g(platform->FakeRestarter::mu);
    platform->restartError = base::Error("geweigerd");
  }
  Say(control, R"({"k":"restart","mode":"veilig"})");
  ASSERT_TRUE(Eventually([&] { return last() == R"({"k":"restart_failed","reason":"de herstart kon niet worden gestart"})"; }));
  EXPECT_TRUE(out->Has("herstart mislukt: geweigerd"));
  {
    std::lock_guard g(platform->FakeRestarter::mu);
    platform->restartError.reset();
  }
  Say(control, R"({"k":"restart","mode":"normaal"})");
  ASSERT_TRUE(Eventually([&] { return s->Ended(); }));
  auto texts = Texts(control);
  EXPECT_EQ(texts[texts.size() - 2], R"({"k":"restarting","mode":"normaal"})");
  EXPECT_EQ(log->Entries().back().Detail, "de pc herstart");
}

// The operator's next request may come the moment the console hears that a restart failed: it is
// carried out, not dropped as if the failed one still ran.
TEST_F(SessionTest, ARestartRightAfterAFailedOnesAnswerIsCarriedOut) {
  struct Case {
    std::string first;   // the failing request
    bool platformFails;  // the platform refuses it (else its mode is unknown)
    std::string answer;
  };
  const std::vector<Case> cases{
      {R"({"k":"restart","mode":"reboot-now"})", false, "deze pc kan dat niet"},
      {R"({"k":"restart","mode":"veilig"})", true, "de herstart kon niet worden gestart"},
  };
  for (const auto& c : cases) {
    TearDown();
    platform->ClearCalls();
    Live();
    auto control = Open("control");
    if (c.platformFails) {
      std::lock_guard g(platform->FakeRestarter::mu);
      platform->restartError = base::Error("geweigerd");
    }
    auto asked = std::make_shared<std::atomic<bool>>(false);
    control->OnSendText([this, asked, ch = std::weak_ptr(control)](std::string_view text) {
      auto control = ch.lock();
      if (!control || text.find("restart_failed") == std::string_view::npos || asked->exchange(true)) return;
      {
        std::lock_guard g(platform->FakeRestarter::mu);
        platform->restartError.reset();
      }
      // Handled while the answer is on its way.
      control->Receive({.text = true, .data = R"({"k":"restart","mode":"normaal"})"});
      queue.Drain();
    });
    Say(control, c.first);
    if (!Eventually([&] { return s->Ended(); })) {
      ADD_FAILURE() << "the request after \"" << c.answer << "\" was not carried out";
      continue;
    }
    auto texts = Texts(control);
    EXPECT_NE(std::ranges::find(texts, fmt::format(R"({{"k":"restart_failed","reason":"{}"}})", c.answer)),
              texts.end());
    EXPECT_EQ(platform->CallsTo("Restart").back(), "Restart normaal");
    EXPECT_EQ(log->Entries().back().Detail, "de pc herstart");
  }
}

TEST_F(SessionTest, InputChannelsFeedOneHandler) {
  Started();
  auto control = Open("control");
  auto in1 = Open("input");
  Say(in1, R"({"k":"mm","x":1,"y":2})");  // before the certificate check: dropped
  {
    std::lock_guard g(pc()->mu);
    pc()->remoteCertificate = cert;
  }
  State(PeerState::Connected);
  ASSERT_TRUE(Eventually([&] { return !platform->CallsTo("StartVideo").empty(); }));
  platform->ClearCalls();
  auto in2 = Open("input");
  Say(in1, R"({"k":"key","code":"KeyA","d":true})");
  in1->Receive({.text = false, .data = R"({"k":"mm","x":1,"y":2})"});  // binary: dropped
  Say(in2, R"({"k":"rel"})");  // the other channel's handler is the same
  Say(in2, R"({"k":"key","code":"KeyB","d":true})");
  EXPECT_EQ(platform->CallsTo("Key"), (std::vector<std::string>{"Key 30 0 1", "Key 30 0 0", "Key 48 0 1"}));
  EXPECT_TRUE(platform->CallsTo("MouseMove").empty());
  platform->ClearCalls();

  // View-only lets go of what is held and ignores input; a valid screen choice lets go too.
  Say(control, R"({"k":"view","on":true})");
  Say(in1, R"({"k":"mm","x":1,"y":2})");
  Say(control, R"({"k":"view","on":false})");
  Say(in1, R"({"k":"mb","b":"l","d":true})");
  Say(control, R"({"k":"monitor","i":0})");
  std::vector<std::string> input;
  for (auto& c : platform->Calls()) {
    if (c.starts_with("Key") || c.starts_with("Mouse") || c.starts_with("SetMonitor")) input.push_back(c);
  }
  EXPECT_EQ(input, (std::vector<std::string>{"Key 48 0 0", "MouseButton l 1", "MouseButton l 0", "SetMonitor 0"}));

  // The received and rate-limited counters reach the input line.
  for (int i = 0; i < 5; i++) s->statsTick();
  EXPECT_TRUE(out->Has("[invoer] ontvangen 4, begrensd 0, "));

  // Channels beyond the bound are closed at once.
  for (size_t i = 2; i < kMaxInputChannels; i++) EXPECT_FALSE(Open("input")->ClosedByUs());
  EXPECT_TRUE(Open("input")->ClosedByUs());

  // The end lets go of a held key.
  Say(in2, R"({"k":"key","code":"Delete","d":true})");
  platform->ClearCalls();
  s->End("einde", false);
  EXPECT_EQ(platform->CallsTo("Key"), std::vector<std::string>{"Key 83 1 0"});
}

TEST_F(SessionTest, AConsoleOpeningChannelsWithoutEndIsEnded) {
  Live();
  for (int i = 0; i < kMaxChannels; i++) Open(i % 2 ? "input" : "chat", i % 3 != 0);
  EXPECT_FALSE(s->Ended());
  EXPECT_TRUE(Open("control")->ClosedByUs());
  ASSERT_TRUE(Eventually([&] { return s->Ended(); }));
  EXPECT_EQ(log->Entries().back().Detail, endreason::kTooManyChannels);
  EXPECT_EQ(SentOf(protocol::msg::kEnd).size(), 1u);
}

TEST_F(SessionTest, BlockingAndPrivacyScreen) {
  Live();
  auto control = Open("control");
  ASSERT_TRUE(Eventually([&] { return !platform->CallsTo("StartVideo").empty(); }));
  Say(control, R"({"k":"block","on":true})");
  ASSERT_TRUE(Eventually([&] { return Texts(control).back() == R"({"k":"block","on":true})"; }));
  EXPECT_EQ(ui->CallsTo("FileNote").back(), fmt::format("FileNote {}", kBlockOnNote));
  Say(control, R"({"k":"privacy","on":true})");
  ASSERT_TRUE(Eventually([&] { return Texts(control).back() == R"({"k":"privacy","on":true})"; }));
  auto texts = Texts(control);
  EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
            (std::vector<std::string>{R"({"k":"block","on":true})", R"({"k":"privacy","on":true})"}));
  EXPECT_TRUE(platform->blocked);
  EXPECT_TRUE(platform->FakePrivacyScreen::on);
  // The end takes the privacy screen down and unblocks, without a message to the console.
  s->End("einde", false);
  EXPECT_FALSE(platform->blocked);
  EXPECT_FALSE(platform->FakePrivacyScreen::on);
  std::vector<std::string> privacy;
  for (const auto& e : log->Entries()) {
    if (e.Outcome == kOutcomePrivacy) privacy.push_back(e.Operator + "/" + e.Mode + "/" + e.Detail);
  }
  EXPECT_EQ(privacy, (std::vector<std::string>{"anna/unattended/aan", "anna/unattended/uit: einde van de sessie"}));
}

TEST_F(SessionTest, NoBlockingOnAPlatformThatCannot) {
  platform->canBlock = false;
  Live();
  auto control = Open("control");
  ASSERT_TRUE(Eventually([&] { return !platform->CallsTo("StartVideo").empty(); }));
  Say(control, R"({"k":"privacy","on":true})");
  EXPECT_EQ(Texts(control).back(), R"({"k":"privacy"})");
  EXPECT_EQ(Texts(control)[1], R"({"k":"caps","modes":["normaal","veilig"]})");
  EXPECT_TRUE(platform->CallsTo("BlockInput").empty());
}

TEST_F(SessionTest, ByeEndsAndTellsTheServer) {
  Live();
  auto control = Open("control");
  Say(control, R"({"k":"bye"})");
  ASSERT_TRUE(Eventually([&] { return s->Ended(); }));
  EXPECT_EQ(SentOf("end").size(), 1u);
  EXPECT_EQ(SentOf("end")[0].record, R"({"reason":"sessie beëindigd"})");
  EXPECT_EQ(log->Entries().back().Detail, "de operator beëindigde de sessie");
}

TEST_F(SessionTest, KeyFrameRequestReachesTheSource) {
  Live();
  pc()->EmitKeyFrameRequest();
  queue.Drain();
  EXPECT_TRUE(Eventually([&] { return !platform->CallsTo("KeyFrame").empty(); }));
}

TEST_F(SessionTest, ClosedConnectionEnds) {
  Live();
  State(PeerState::Closed);
  ASSERT_TRUE(Eventually([&] { return s->Ended(); }));
  EXPECT_EQ(log->Entries().back().Detail, "verbinding verbroken");
  EXPECT_EQ(SentOf("end").size(), 1u);
}

// Roots and uploads that record their end.
struct rootsOnlyFS final : FileSystem {
  struct writer final : FileWriter {
    std::atomic<bool>* aborted;
    void Abort() override { *aborted = true; }
    base::Status Commit() override { return {}; }
    std::string Name() const override { return "a"; }
    base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  };
  std::atomic<bool> aborted{false};
  base::Result<std::unique_ptr<FileWriter>> Create(std::string_view, std::string_view) override {
    auto w = std::make_unique<writer>();
    w->aborted = &aborted;
    return w;
  }
  base::Result<FileListing> List(std::string_view) override { return base::Fail(errBadPath()); }
  base::Result<std::unique_ptr<FileReader>> Open(std::string_view) override { return base::Fail(errBadPath()); }
  std::vector<protocol::FileEntry> Roots() override { return {{.N = "Station C:", .P = "C:\\", .D = true}}; }
};

TEST_F(SessionTest, FileChannelServesAfterTheCertificateCheckUntilTheEnd) {
  auto files = std::make_shared<rootsOnlyFS>();
  platform->SetFiles(files);
  Started();
  auto ch = Open("file");
  ASSERT_FALSE(ch->ClosedByUs());
  Say(ch, R"({"k":"ls","id":1})");  // before the check: dropped
  {
    std::lock_guard g(pc()->mu);
    pc()->remoteCertificate = cert;
  }
  State(PeerState::Connected);
  Say(ch, R"({"k":"ls","id":2})");
  ASSERT_TRUE(Eventually([&] { return !ch->Sent().empty(); }));
  EXPECT_EQ(Texts(ch), std::vector<std::string>{R"({"k":"dir","id":2,"entries":[{"n":"Station C:","p":"C:\\","d":true}]})"});
  EXPECT_TRUE(Open("file")->ClosedByUs());  // one file service per session

  Say(ch, R"({"k":"put","id":3,"path":"C:\\","name":"a","size":5})");
  ch->Receive({.text = false, .data = "ab"});
  queue.Drain();
  s->End("x", false);
  EXPECT_TRUE(Eventually([&] { return files->aborted.load(); }));
}

// The process's figure from /proc/self/status (kB for sizes).
long ProcStatus(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

TEST_F(SessionTest, RestartRequestsRunOneTaskAtATime) {
  Live();
  auto control = Open("control");
  auto replies = [&] {
    int n = 0;
    for (auto& t : Texts(control)) n += t.starts_with(R"({"k":"restart)");
    return n;
  };
  {
    // The platform holds the first restart (its lock is taken here); every request while it runs is
    // ignored, and none of them costs a thread.
    std::unique_lock hold(platform->FakeRestarter::mu);
    const long threads = ProcStatus("Threads");
    Say(control, R"({"k":"restart","mode":"normaal"})");
    for (int i = 0; i < 200; i++) Say(control, i % 2 ? R"({"k":"restart","mode":"veilig"})" : R"({"k":"restart","mode":"x"})");
    EXPECT_LE(ProcStatus("Threads"), threads + 2);
    platform->restartError = base::Error("geweigerd");
  }
  ASSERT_TRUE(Eventually([&] { return replies() == 1; }));
  EXPECT_EQ(Texts(control).back(), R"({"k":"restart_failed","reason":"de herstart kon niet worden gestart"})");
  EXPECT_EQ(platform->CallsTo("Restart ").size(), 1u);

  // Finished tasks are let go: a long run of requests leaves the address space as it was.
  const long before = ProcStatus("VmSize");
  for (int i = 0; i < 500; i++) Say(control, R"({"k":"restart","mode":"x"})");
  ASSERT_TRUE(Eventually([&] { return Texts(control).back() == R"({"k":"restart_failed","reason":"deze pc kan dat niet"})"; }));
  EXPECT_LT(ProcStatus("VmSize") - before, 256 * 1024) << "kB more address space after 500 restart requests";
  EXPECT_FALSE(s->Ended());
}

TEST_F(SessionTest, AConsoleThatDoesNotReadCannotMakeTheControlChannelQueueWithoutEnd) {
  Live();
  auto control = Open("control");
  // Every view message is answered; the console reads none of the answers.
  constexpr int kViews = 30000;
  for (int i = 0; i < kViews; i++) Say(control, i % 2 ? R"({"k":"view","on":false})" : R"({"k":"view","on":true})");
  EXPECT_LE(control->BufferedAmount(), kControlBacklog + 64);
  const size_t sent = control->Sent().size();
  EXPECT_LT(sent, size_t(kViews) * 2 / 3);
  EXPECT_FALSE(s->Ended());
  // Once it has caught up, it is answered again.
  control->Drain();
  Say(control, R"({"k":"view","on":true})");
  EXPECT_EQ(control->Sent().size(), sent + 1);
  EXPECT_EQ(Texts(control).back(), R"({"k":"view","on":true})");
}

TEST_F(SessionTest, InputIsReportedOnlyWhenSomethingChanged) {
  Live();
  for (int i = 0; i < 5; i++) s->statsTick();
  EXPECT_FALSE(out->Has("[invoer]"));
  auto control = Open("control");
  Say(control, R"({"k":"view","on":true})");
  for (int i = 0; i < 5; i++) s->statsTick();
  EXPECT_TRUE(out->Has("[invoer] ontvangen 0, begrensd 0, naar het systeem 0, geweigerd 0"));
  EXPECT_TRUE(out->Has("alleen meekijken true\n"));
}

// The platform counts from its own start; the line tells what this session added.
TEST_F(SessionTest, TheInputLineCountsWhatTheSessionInjected) {
  platform->stats = {.Sent = 500, .Failed = 3, .LastErr = 5, .MonW = 1, .MonH = 1};  // earlier sessions
  Live();
  {
    std::lock_guard lk(platform->testing::FakeInputStatter::mu);
    platform->stats = {.Sent = 507, .Failed = 4, .LastErr = 87, .MonW = 1920, .MonH = 1080};
  }
  for (int i = 0; i < 5; i++) s->statsTick();
  EXPECT_TRUE(out->Has("[invoer] ontvangen 0, begrensd 0, naar het systeem 7, geweigerd 1 (fout 87), scherm 1920x1080, "
                       "alleen meekijken false\n"));
}

// A screen source whose NextSample does not return until the test lets it.
struct StuckSource : testing::FakePlatformCore, EncodedSource {
  void KeyFrame() override {}
  std::optional<Sample> NextSample(base::Duration) override {
    entered.count_down();
    release.wait();
    return std::nullopt;
  }
  void SetVideo(int, int, int) override {}
  void StartVideo(int, int, int) override {}
  void StopVideo() override { stopped.count_down(); }
  std::latch entered{1};
  std::latch release{1};
  std::latch stopped{1};
};

TEST_F(SessionTest, AStuckScreenSourceHoldsUpNoLaterEventOfTheSharedQueue) {
  auto stuck = LiveOnStuck<StuckSource>(20ms);
  // As the agent does: the end gives up on the source, and the last reference goes on the queue.
  s->End(endreason::kOperator, true);
  s.reset();
  auto later = Mark();
  const bool quick = later.wait_for(10s) == std::future_status::ready;
  stuck->release.count_down();
  EXPECT_TRUE(quick) << "the queue waited for the stuck source";
  stuck->stopped.wait();
  later.wait();
}

// A bye, a refused certificate or a closed connection ends the session on the queue that every session
// shares. The end's waits (for the screen source to stop, for the console to take the bye) must not hold
// that queue up; the end still finishes, and tells the server, once they are over.
TEST_F(SessionTest, AnEndOnTheSharedQueueLeavesItsWaitsToTheSession) {
  auto stuck = LiveOnStuck<StuckSource>(500ms, 30s);
  auto control = Open("control");
  control->LingerOnClose();  // a console that does not close its side of the channel until told
  control->Receive({.text = true, .data = R"({"k":"bye"})"});
  // The end waits for the console to take the bye, which it does only once the queue has gone on: a queue
  // that waited for the end would wait out the whole wait for the bye.
  auto later = Mark();
  const bool ran = later.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ran && !s->Ended()) << "the queue waited for the end";
  control->RemoteClose();
  EXPECT_TRUE(s->WaitEnded({}));
  EXPECT_EQ(SentOf("end").size(), 1u);
  EXPECT_EQ(log->Entries().back().Detail, "de operator beëindigde de sessie");
  ASSERT_FALSE(Texts(control).empty());
  EXPECT_NE(Texts(control).back().find(R"("k":"bye")"), std::string::npos);
  stuck->release.count_down();
  stuck->stopped.wait();
  later.wait();
}

// A screen source that is slow to stop must not use up the console's time to take the bye: the wait for
// the console's side of the control channel begins once the source has stopped (or been given up).
TEST_F(SessionTest, ASlowScreenSourceLeavesTheConsoleItsWholeTimeForTheBye) {
  auto stuck = LiveOnStuck<StuckSource>(500ms, 500ms);
  auto control = Open("control");
  control->LingerOnClose();  // the console never closes its side
  const auto t0 = std::chrono::steady_clock::now();
  s->End(endreason::kUser, true);
  EXPECT_EQ(SentOf("end").size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 950ms) << "the source's stop used up the wait for the bye";
  stuck->release.count_down();
  stuck->stopped.wait();
}

// The server hears of the end, and the log has it, before the end waits for the console to take the bye
// (to close its side of the control channel); the end is over once the console has, not only when the wait
// for it has passed.
TEST_F(SessionTest, TheEndWaitsForTheConsoleToTakeTheBye) {
  auto env = Env();
  env.timings.byeFlush = 30s;
  env.clock = &base::SystemClock();
  Live(env);
  auto control = Open("control");
  control->LingerOnClose();
  std::thread ender([&] { s->End(endreason::kUser, true); });
  ASSERT_TRUE(Eventually([&] { return control->ClosedByUs(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(SentOf("end").size(), 1u) << "the end was not told before the wait for the bye";
  EXPECT_EQ(log->Entries().size(), 1u);
  EXPECT_FALSE(s->Ended());
  const auto closed = std::chrono::steady_clock::now();
  control->RemoteClose();
  ender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
  ASSERT_TRUE(Eventually([&] { return s->Ended(); }));
  EXPECT_EQ(SentOf("end").size(), 1u);
}

// An end begun on the signalling read loop (the server's end, a refused reoffer) while the connection's
// close hangs in the media library: the loop goes on at once; the server hears the end, the log has it and
// "De sessie is beëindigd" is written before the close begins; the end is over once the close is.
TEST_F(SessionTest, AnEndOnTheReadLoopRecordsFirstAndLeavesTheCloseToTheSession) {
  auto env = Env();
  env.clock = &base::SystemClock();
  Live(env);
  // The close runs on a thread of the session's that may outlive this frame: it holds what it waits on.
  // The promise goes with the frame and lets the close go at the latest then, after a failed check too.
  auto closing = std::make_shared<std::latch>(1);
  std::promise<void> release;
  {
    std::lock_guard g(pc()->mu);
    pc()->onClose = [closing, released = release.get_future().share()] {
      closing->count_down();
      released.wait();
    };
  }
  {
    SharedThread readLoop;
    s->End(endreason::kReofferRefused, true);
  }
  closing->wait();
  EXPECT_FALSE(s->Ended());
  EXPECT_EQ(SentOf("end").size(), 1u);
  ASSERT_EQ(log->Entries().size(), 1u);
  EXPECT_EQ(log->Entries().back().Detail, endreason::kReofferRefused);
  EXPECT_TRUE(out->Has("De sessie is beëindigd (reoffer niet te verwerken)."));
  EXPECT_FALSE(out->Has("[afsluiten] verbinding gesloten"));
  release.set_value();
  EXPECT_TRUE(s->WaitEnded({}));
  EXPECT_TRUE(out->Has("[afsluiten] verbinding gesloten na "));
}

// An end that begins off the shared queue (the timer, the signalling read loop, a session task) waits on
// its own thread: an end that arrives on the queue meanwhile (the console's bye, a closed connection)
// returns at once, and the queue's next event runs, while the first end still waits for a slow step (a
// server that takes 3 s to take the end), not once that step is over.
TEST_F(SessionTest, AnEndBegunOffTheSharedQueueHoldsUpNoEndOnIt) {
  using steady = std::chrono::steady_clock;
  std::latch sending{1};
  steady::time_point slowFrom, slowTo;
  beforeSend = [&](std::string_view type) {
    if (type != protocol::msg::kEnd) return;
    slowFrom = steady::now();
    sending.count_down();
    std::this_thread::sleep_for(3s);
    slowTo = steady::now();
  };
  auto env = Env();
  env.clock = &base::SystemClock();
  Live(env);
  std::thread ender([&] { s->End(endreason::kUser, true); });
  sending.wait();
  const auto posted = steady::now();
  std::promise<steady::time_point> endReturned, nextRan;
  queue.Post([&] {
    s->End(endreason::kOperator, true);
    endReturned.set_value(steady::now());
  });
  queue.Post([&] { nextRan.set_value(steady::now()); });
  const auto returned = endReturned.get_future().get();
  const auto next = nextRan.get_future().get();
  ender.join();
  const auto slow = slowTo - slowFrom;
  using ms = std::chrono::duration<double, std::milli>;
  fmt::print(stderr, "the end on the queue returned after {:.1f} ms, its next event ran after {:.1f} ms; the slow step took {:.0f} ms\n",
             ms(returned - posted).count(), ms(next - posted).count(), ms(slow).count());
  EXPECT_LT(returned - posted, slow / 2) << "the end on the queue waited for the other end's slow step";
  EXPECT_LT(next - posted, slow / 2) << "the queue's next event waited for the other end's slow step";
  // The first end is the one that counts, and it finished.
  EXPECT_TRUE(s->Ended());
  EXPECT_EQ(SentOf("end").size(), 1u);
  ASSERT_EQ(log->Entries().size(), 1u);
  EXPECT_EQ(log->Entries()[0].Detail, endreason::kUser);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(cancelled, 1);
}

// A screen source with a frame every 10 ms until it is stopped; its stop runs onStop (set before the session
// starts).
struct TickingSource : testing::FakePlatformCore, EncodedSource {
  void KeyFrame() override {}
  std::optional<Sample> NextSample(base::Duration) override {
    std::this_thread::sleep_for(10ms);
    return Sample{.data = std::vector<uint8_t>(3000, 0x5a), .duration = 10ms};
  }
  void SetVideo(int, int, int) override {}
  void StartVideo(int, int, int) override {}
  void StopVideo() override {
    if (onStop) onStop();
  }
  std::function<void()> onStop;
};

// The picture stops where the end begins: while the server takes seconds to take the end, not one more video
// packet goes to the console once the end's immediate part has returned. The record (the server's end, the
// session log) still comes before the waits that can hang: the source's stop and the connection's close.
TEST_F(SessionTest, ThePictureStopsWhereTheEndBegins) {
  beforeSend = [](std::string_view type) {
    if (type == protocol::msg::kEnd) std::this_thread::sleep_for(2s);
  };
  std::mutex waitsMu;
  std::vector<std::string> waits;  // each wait of the end as it began, with what the record had by then
  auto began = [&](std::string_view wait) {
    auto line = fmt::format("{}: end {}, log {}", wait, SentOf("end").size(), log->Entries().size());
    std::lock_guard g(waitsMu);
    waits.push_back(std::move(line));
  };
  auto source = std::make_shared<TickingSource>();
  source->onStop = [&] { began("the source's stop"); };
  auto env = Env();
  env.platform = source;
  env.clock = &base::SystemClock();
  Live(env);
  {
    std::lock_guard g(pc()->mu);
    pc()->onClose = [&] { began("the close"); };
  }
  ASSERT_TRUE(Eventually([&] { return pc()->video->Packets().size() >= 10; })) << "no picture";
  {
    SharedThread readLoop;  // returns once the end's immediate part is over
    s->End(endreason::kUser, true);
  }
  const size_t atEnd = pc()->video->Packets().size();
  EXPECT_TRUE(s->WaitEnded({}));
  EXPECT_EQ(pc()->video->Packets().size() - atEnd, 0u) << "video packets went out after the end began";
  {
    std::lock_guard g(pc()->mu);
    pc()->onClose = {};
  }
  source->onStop = {};
  std::lock_guard g(waitsMu);
  EXPECT_EQ(waits, (std::vector<std::string>{"the source's stop: end 1, log 1", "the close: end 1, log 1"}));
}

// A user interface whose SessionEnded runs onEnded first (set before the session starts, cleared before the
// test's locals go).
struct HeldUI : testing::FakeUICore {
  void SessionEnded(std::string_view reason) override {
    if (onEnded) onEnded();
    FakeUICore::SessionEnded(reason);
  }
  std::function<void()> onEnded;
};

// The teardown's limit counts from the end's begin, the record included: the close is given the deadline that
// the moment the end began sets, however long the record took.
TEST_F(SessionTest, TheTeardownsLimitCountsFromTheEndsBegin) {
  auto ui = std::make_shared<HeldUI>();
  std::latch recorded{1};
  ui->onEnded = [&] { recorded.wait(); };
  auto env = Env();
  env.ui = ui;
  env.clock = &base::SystemClock();
  Live(env);
  std::optional<std::chrono::steady_clock::time_point> closeBy;
  {
    std::lock_guard g(pc()->mu);
    pc()->onClose = [&] {
      if (auto* td = Teardown::Current()) closeBy = td->Deadline();
    };
  }
  {
    SharedThread readLoop;  // returns once the end's immediate part is over
    s->End(endreason::kUser, true);
  }
  const auto begun = std::chrono::steady_clock::now();  // the end has begun by now
  std::this_thread::sleep_for(50ms);                    // and its record takes a while
  recorded.count_down();
  EXPECT_TRUE(s->WaitEnded({}));
  {
    std::lock_guard g(pc()->mu);
    pc()->onClose = {};
  }
  ui->onEnded = {};
  ASSERT_TRUE(closeBy) << "the close was not part of the teardown";
  using ms = std::chrono::milliseconds;
  EXPECT_LE(std::chrono::duration_cast<ms>(*closeBy - begun).count(),
            std::chrono::duration_cast<ms>(env.timings.teardown).count())
      << "the limit began after the record";
}

// An end that passes the teardown's limit, in its record (a user interface that does not return) or in the
// connection's close, is given up once, where it hangs; nothing of the session says afterwards that the
// connection closed.
TEST_F(SessionTest, AnEndThatHangsIsGivenUpWhereItHangsAndNeverSaidClosed) {
  ASSERT_TRUE(StartTeardownWatch());
  struct Case {
    std::string_view where;
    bool inRecord;
  };
  for (const Case c : {Case{"de melding aan de gebruiker", true}, Case{"het sluiten van de verbinding", false}}) {
    SCOPED_TRACE(c.where);
    std::promise<void> gaveUp;
    std::shared_future<void> given = gaveUp.get_future().share();
    testing::SetTeardownExit([&] { gaveUp.set_value(); });
    // Returns once the watch has given the end up.
    auto hang = [given] {
      EXPECT_EQ(given.wait_for(20s), std::future_status::ready) << "the watch never gave the end up";
    };
    auto ui = std::make_shared<HeldUI>();
    if (c.inRecord) ui->onEnded = hang;
    auto lines = std::make_shared<Lines>();
    auto env = Env();
    env.ui = ui;
    env.out = lines;
    env.clock = &base::SystemClock();
    env.timings.teardown = 2s;  // the steps before the one that hangs take milliseconds
    Live(env);
    if (!c.inRecord) {
      std::lock_guard g(pc()->mu);
      pc()->onClose = hang;
    }
    s->End(endreason::kUser, true);
    {
      std::lock_guard g(pc()->mu);
      pc()->onClose = {};
    }
    ui->onEnded = {};
    const auto hung = lines->LinesWith("[afsluiten] het afsluiten van de sessie hangt bij ");
    EXPECT_EQ(hung.size(), 1u) << lines->text;
    if (!hung.empty()) {
      EXPECT_NE(hung[0].find(fmt::format("hangt bij {} (", c.where)), std::string::npos) << hung[0];
    }
    EXPECT_EQ(lines->LinesWith("verbinding gesloten"), std::vector<std::string>{}) << lines->text;
    EXPECT_EQ(SentOf("end").size(), 1u);
    std::lock_guard g(mu);
    sent.clear();
  }
  testing::SetTeardownExit({});
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// A shell that prints nothing and ends when closed.
class quietTerm final : public Term {
 public:
  void Close() override {
    std::lock_guard g(mu);
    closed = true;
    cv.notify_all();
  }
  base::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closed; });
    return 0;
  }
  base::Status Resize(int, int) override { return {}; }
  std::optional<int> Wait(std::stop_token st) override {
    std::unique_lock lk(mu);
    if (!cv.wait(lk, st, [&] { return closed; })) return std::nullopt;
    return 0;
  }
  base::Status Write(std::span<const uint8_t>) override { return {}; }
  std::mutex mu;
  std::condition_variable_any cv;
  bool closed = false;
};

struct quietStarter final : TermStarter {
  base::Result<Started> StartTerm(int, int) override { return Started{std::make_shared<quietTerm>(), "bash", "svc"}; }
};

TEST_F(SessionTest, TermChannelAndInventoryFollowTheSession) {
  platform->SetTerminal(std::make_shared<quietStarter>());
  platform->inventory.MachineID = MachineID("pc");
  Started();
  auto ch = Open("term");
  EXPECT_FALSE(ch->ClosedByUs());
  EXPECT_EQ(ch->Threshold(), kTermLowWater);
  const std::string open = R"({"k":"open","cols":80,"rows":24})";
  Say(ch, open);  // before the certificate check: dropped
  EXPECT_TRUE(ch->Sent().empty());
  EXPECT_TRUE(SentOf("inventory").empty());

  {
    std::lock_guard g(pc()->mu);
    pc()->remoteCertificate = cert;
  }
  State(PeerState::Connected);
  ASSERT_TRUE(s->Verified());
  ASSERT_TRUE(Eventually([&] { return SentOf("inventory").size() == 1; }));
  protocol::InventoryPart part;
  ASSERT_TRUE(protocol::DecodeStrict(SentOf("inventory")[0].record, part));
  EXPECT_EQ(part.Parts, 1);

  Say(ch, open);
  EXPECT_EQ(Texts(ch), std::vector<std::string>{R"({"k":"ready","shell":"bash","user":"svc"})"});
  EXPECT_EQ(ui->CallsTo("FileNote"), std::vector<std::string>{"FileNote Opdrachtregel geopend door ZEPHORIN"});
  // The session's end ends the shell; what comes after it is not read.
  s->End("x", false);
  Say(ch, open);
  EXPECT_EQ(Texts(ch), (std::vector<std::string>{R"({"k":"ready","shell":"bash","user":"svc"})",
                                                 R"({"k":"exit","code":-1})"}));
  EXPECT_EQ(SentOf("inventory").size(), 1u);
}

// The session's own tasks reach the run (the inventory's send, the statistics' processor load), which may let
// the agent go as soon as the session is no longer active: the end lets the session go only once such a call
// under way has returned.
TEST_F(SessionTest, TheEndLetsTheRunGoOnlyOnceItsTasksCallsHaveReturned) {
  std::promise<void> sending, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  beforeSend = [&, released](std::string_view type) {
    if (type != protocol::msg::kInventory || held.exchange(true)) return;
    sending.set_value();
    released.wait();
  };
  platform->inventory.MachineID = MachineID("pc");
  Live();
  sending.get_future().wait();  // the inventory is being sent
  {
    SharedThread readLoop;
    s->End(endreason::kUser, true);
  }
  ASSERT_TRUE(Eventually([&] { return cancelled > 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cleared, 0) << "the session was let go while its inventory was still being sent";
  release.set_value();
  EXPECT_TRUE(s->WaitEnded({}));
  EXPECT_EQ(cleared, 1);
  beforeSend = {};
}

TEST_F(SessionTest, APasteTheTerminalCannotTakeHoldsUpNoOtherChannel) {
  platform->SetTerminal(LocalTerm());
  Live();
  auto control = Open("control");
  ASSERT_TRUE(Eventually([&] { return !platform->CallsTo("StartVideo").empty(); }));
  auto term = Open("term");
  Say(term, R"({"k":"open","cols":80,"rows":24})");
  ASSERT_TRUE(Eventually([&] { return !term->Sent().empty(); }));
  ASSERT_TRUE(term->Sent()[0].data.starts_with(R"({"k":"ready")")) << term->Sent()[0].data;
  term->Receive({.text = false, .data = "sleep 300\r"});
  // 1 MiB pasted into a program that reads nothing, within the input budget: the clock moves on a second
  // after every 64 KiB.
  for (int i = 0; i < 64; ++i) {
    term->Receive({.text = false, .data = std::string(kMaxTermChunk, 'x')});
    if (i % 4 == 3) queue.Post([this] { clock.Advance(1s); });
  }
  // The program never takes the paste: a channel held up by it would wait for good.
  control->Receive({.text = true, .data = R"({"k":"view","on":true})"});
  ASSERT_TRUE(Eventually([&] {
    auto texts = Texts(control);
    return std::find(texts.begin(), texts.end(), R"({"k":"view","on":true})") != texts.end();
  }));
  // The console's bye ends the session, shell included.
  const auto bye = std::chrono::steady_clock::now();
  control->Receive({.text = true, .data = R"({"k":"bye"})"});
  ASSERT_TRUE(Eventually([&] { return s->Ended(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - bye, 5s);
  std::string last;
  for (auto& m : term->Sent())
    if (m.text) last = m.data;
  EXPECT_EQ(last, R"({"k":"exit","code":-1})");
}

// Sets a session up while only `spare` more threads may start, so that its start fails at its timer task
// (0), the media loop (1), the chat (2), the clipboard (3), the statistics (4), the inventory (5) or the
// inventory's time limit (6): the process goes on, the session ends with its reason, the server hears the
// end, and once threads can be made again the next session works. Run in a process of its own as a user
// that has no other process (root is not held to the limit); the exit code tells the outcome, and a
// session that hangs is ended by SIGALRM.
TEST_F(SessionTest, ATaskThatThrowsEndsItsSessionAndTheQueueGoesOn) {
  Live();
  auto control = Open("control");
  pc()->EmitThrow("kapot");
  ASSERT_TRUE(Eventually([&] { return s->Ended(); }));
  EXPECT_EQ(Outcomes(), std::vector<std::string>{"beëindigd//interne fout"});
  EXPECT_EQ(SentOf("end").size(), 1u);
  EXPECT_EQ(Texts(control).back(), R"({"k":"bye","reason":"sessie beëindigd"})");
  EXPECT_TRUE(out->Has("Fout in een taak van de sessie: kapot"));
  // A task of nobody's that throws is only told; the tasks after it run, and the next session works.
  queue.Post([] { throw std::runtime_error("los"); });
  Mark().wait();
  Live();
  EXPECT_FALSE(s->Ended());
}

class SessionDeathTest : public SessionTest {
 protected:
  int WithTasksLeft(int spare);
  int RestartWithNoTasksLeft();
  int RenegotiationWithNoTasksLeft();
};

int SessionDeathTest::WithTasksLeft(int spare) {
  SessionDeathTest& t = *this;
  const char* const failed[] = {"timers",   "kandidaten", "beeld",       "chat",
                                "klembord", "statistiek", "pc-gegevens", "pc-gegevens"};
  if (!base::testing::becomeUnusedUser()) return 2;
  t.platform->SetClipboard(std::make_shared<testing::FakeClipboard>());
  t.platform->inventory.MachineID = MachineID("pc");
  rlimit was{};
  if (!base::testing::leaveTasks(spare, was)) return 3;
  ::alarm(20);
  t.Make();
  if (auto st = t.s->Start(); !st) {
    // As the offer's task does.
    t.out->Write(fmt::format("De verbinding kon niet worden opgezet: {}\n", st.error().Text()));
    t.s->End(endreason::kSetup, true);
  } else {
    t.Open("chat");
    t.Open("clip");
    {
      std::lock_guard g(t.pc()->mu);
      t.pc()->remoteCertificate = t.cert;
    }
    t.State(PeerState::Connected);
  }
  if (spare < 8) {
    if (!Eventually([&] { return t.s->Ended(); })) {
      std::fprintf(stderr, "not ended: %s\n", t.out->text.c_str());
      return 4;
    }
    const std::string_view reason = spare == 0 ? endreason::kSetup : std::string_view("taak niet te starten");
    const auto entries = t.log->Entries();
    if (entries.size() != 1 || entries[0].Outcome != "beëindigd" || entries[0].Detail != reason ||
        t.SentOf("end").size() != 1 || !t.out->Has(fmt::format("aak niet te starten ({}): ", failed[spare]))) {
      std::fprintf(stderr, "ended otherwise: %s\n", t.out->text.c_str());
      return 5;
    }
  } else if (!Eventually([&] { return t.SentOf("inventory").size() == 1; }) || t.s->Ended()) {
    std::fprintf(stderr, "not live: %s\n", t.out->text.c_str());
    return 6;
  }
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 3;
  t.s->End(endreason::kOperator, true);
  const size_t ends = t.SentOf("end").size(), inventories = t.SentOf("inventory").size();
  t.Live();
  if (!Eventually([&] { return t.SentOf("inventory").size() == inventories + 1; }) ||
      t.platform->CallsTo("StartVideo").empty()) {
    std::fprintf(stderr, "next session not live: %s\n", t.out->text.c_str());
    return 7;
  }
  t.s->End(endreason::kOperator, true);
  if (t.SentOf("end").size() != ends + 1) return 8;
  return 0;
}

TEST_F(SessionDeathTest, AThreadThatCannotStartEndsTheSessionNotTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int spare = 0; spare <= 8; ++spare) {
    SCOPED_TRACE(spare);
    // Ended without the exit handlers: the leak check of the sanitizer build needs a thread.
    EXPECT_EXIT(std::_Exit(WithTasksLeft(spare)), ::testing::ExitedWithCode(0), "");
  }
}

// A restart asked for while no thread can be made is answered as one that could not be started; the
// session goes on.
int SessionDeathTest::RestartWithNoTasksLeft() {
  SessionDeathTest& t = *this;
  if (!base::testing::becomeUnusedUser()) return 2;
  const int before = base::testing::threadsOfThisProcess();
  t.Live();
  auto control = t.Open("control");
  // Once the inventory's task has gone, what runs stays: the session's timer, candidate task, media loop
  // and statistics, and the block state's two threads.
  if (!Eventually([&] { return t.out->Has("[pc-gegevens]") && base::testing::threadsOfThisProcess() == before + 6; })) {
    return 6;
  }
  rlimit was{};
  if (!base::testing::leaveTasks(0, was)) return 3;
  ::alarm(60);
  auto told = [&](std::string_view text) {
    auto texts = t.Texts(control);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  t.Say(control, R"({"k":"restart","mode":"normaal"})");
  if (!Eventually([&] { return told(R"({"k":"restart_failed","reason":"de herstart kon niet worden gestart"})"); }) ||
      !t.platform->CallsTo("Restart ").empty() || t.s->Ended()) {
    std::fprintf(stderr, "%s\n", t.out->text.c_str());
    return 4;
  }
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 3;
  t.Say(control, R"({"k":"restart","mode":"normaal"})");
  if (!Eventually([&] { return told(R"({"k":"restarting","mode":"normaal"})"); })) return 5;
  return 0;
}

TEST_F(SessionDeathTest, ARestartWithoutAThreadIsAnsweredAndTheSessionGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(RestartWithNoTasksLeft()), ::testing::ExitedWithCode(0), "");
}

// A renegotiation for which no thread can be made ends the session with "taak niet te starten"; the
// read loop that hands it over goes on at once.
int SessionDeathTest::RenegotiationWithNoTasksLeft() {
  SessionDeathTest& t = *this;
  if (!base::testing::becomeUnusedUser()) return 2;
  const int before = base::testing::threadsOfThisProcess();
  t.Live();
  t.Open("control");
  if (!Eventually([&] { return t.out->Has("[pc-gegevens]") && base::testing::threadsOfThisProcess() == before + 6; })) {
    return 6;
  }
  rlimit was{};
  if (!base::testing::leaveTasks(0, was)) return 3;
  ::alarm(60);
  {
    SharedThread loop;
    t.s->Reoffer("v=0\r\n" + FpLine(t.v.descriptor.console_fp.value));
  }
  if (!Eventually([&] { return t.s->Ended(); })) return 4;
  const auto entries = t.log->Entries();
  if (entries.empty() || entries.back().Detail != endreason::kNoTask ||
      !t.out->Has("Taak niet te starten (heronderhandeling): ") || t.SentOf("end").size() != 1) {
    std::fprintf(stderr, "%s\n", t.out->text.c_str());
    return 5;
  }
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 3;
  return 0;
}

TEST_F(SessionDeathTest, ARenegotiationWithoutAThreadEndsTheSessionNotTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(RenegotiationWithNoTasksLeft()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent
