#include "internal/agent/session/rtc_session.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/channels/inventory.h"
#include "internal/agent/options.h"
#include "internal/agent/signalling/run.h"
#include "internal/agent/webrtc/webrtc_path.h"
#include "internal/agent/webrtc/webrtc_teardown.h"
#include "internal/base/thread.h"
#include "internal/protocol/b64.h"
#include "internal/protocol/signing.h"
#include "internal/trust/sdp.h"

namespace agent {

namespace {

constexpr base::Duration kIdleWait = std::chrono::hours(1);

// The end's waits before the close (the server's end, the screen source's stop, an upload's removal, the
// bye's flush) and what the close keeps for its last steps leave webrtcbin's answers more than the 5 s that a
// stopping service waits for its network task (webrtc_teardown.h has the order).
static_assert(rtcSessionTimings{}.endSend + mediaLoopTimings{}.stopWait + kFilesSettle + rtcSessionTimings{}.byeFlush +
                  kTeardownReserve + std::chrono::seconds(5) <
              kTeardownLimit);

// A renegotiation runs on a task of its own, never on the read loop that reads the keep-alive's answers;
// it ends within its budget all the same, well inside the time after which the keep-alive gives the
// connection up (DEVELOPERS.md, "Limits and their order").
static_assert(rtcSessionTimings{}.renegotiation < RunTimings{}.pingTimeout / 2);

protocol::ICECandidate ToRecord(const IceCandidateInit& c) {
  protocol::ICECandidate r;
  r.candidate = c.candidate;
  if (!c.sdpMid.empty()) r.sdpMid = c.sdpMid;
  r.sdpMLineIndex.emplace(static_cast<uint16_t>(c.sdpMLineIndex));
  if (!c.usernameFragment.empty()) r.usernameFragment = c.usernameFragment;
  return r;
}

IceCandidateInit FromRecord(const protocol::ICECandidate& c) {
  return IceCandidateInit{.candidate = c.candidate,
                          .sdpMid = c.sdpMid.value_or(""),
                          .sdpMLineIndex = c.sdpMLineIndex.value_or(0),
                          .usernameFragment = c.usernameFragment.value_or("")};
}

}  // namespace

rtcSession::rtcSession(rtcSessionEnv env, protocol::Bytes sid, trust::Verified v, protocol::Offer offer)
    : env_(std::move(env)), sid_(std::move(sid)), v_(std::move(v)), offer_(std::move(offer)) {
  if (!env_.out) env_.out = DiscardWriter();
  if (!env_.ui) env_.ui = std::make_shared<noUI>();
  if (!env_.clock) env_.clock = &base::SystemClock();
  if (!env_.say) env_.say = [](std::string_view) {};
  if (!env_.cpu) env_.cpu = [] { return 0.0; };
  disc_.reason = endreason::kLost;
  max_.reason = endreason::kMaxTime;
  input_ = std::make_shared<inputHandler>(env_.platform ? env_.platform->Injector() : nullptr, *env_.clock);
  if (auto* s = dynamic_cast<InputStatter*>(env_.platform.get())) inputBase_ = s->InputStats();
  // Without its timer task the session cannot keep its times or finish an end begun on the event queue:
  // Start fails then, before anything of the connection exists.
  if (auto t = base::StartThread([this](std::stop_token st) { timerLoop(st); })) {
    timerTask_ = std::move(*t);
  } else {
    noTimer_ = t.error().Text();
  }
}

rtcSession::~rtcSession() {
  timerTask_.request_stop();
  statsTask_.request_stop();
  {
    std::lock_guard g(mu_);
  }
  cv_.notify_all();
  if (timerTask_.joinable()) timerTask_.join();
  if (statsTask_.joinable()) statsTask_.join();
  // The tasks made on demand, each taken under the lock their makers hold, then stopped and joined. A
  // renegotiation under way waits no longer than its budget, and an end has closed the connection under it
  // already.
  const auto stopTask = [this](std::jthread rtcSession::*member) {
    std::jthread task;
    {
      std::lock_guard g(tasksMu_);
      task = std::move(this->*member);
    }
    task.request_stop();
    if (task.joinable()) task.join();
  };
  stopTask(&rtcSession::renegTask_);
  stopTask(&rtcSession::iceTask_);
  stopTask(&rtcSession::restartTask_);
  stopTask(&rtcSession::inventoryTask_);
  std::shared_ptr<mediaLoop> media;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<termSession> term;
  std::shared_ptr<chatSession> chat;
  {
    std::lock_guard g(mu_);
    chat = std::move(chat_);
    term = std::move(term_);
    media = std::move(media_);
    pc = std::move(pc_);
  }
  term.reset();  // ends its shell and joins its output pump
  chat.reset();  // joins its outgoing task
  if (media) media->stop();
  if (pc) pc->Close();
}

template <class T>
base::Status rtcSession::sendSignal(std::string_view type, const T& record) {
  auto d = protocol::EncodeJSON(record);
  if (!d) return std::unexpected(d.error());
  if (!env_.send) return base::Fail("geen verbinding met de server");
  return env_.send(type, sid_.span(), *d);
}

base::Status rtcSession::Start() {
  auto st = setUp();
  if (!st) {
    // An offer withdrawn while it was being set up has ended already with its own reason; what failed
    // after that is no failed set-up. The end's first step is the stop that cuts the set-up's waits short,
    // so a set-up that failed for it may look before the end has marked the session under the lock.
    std::lock_guard g(mu_);
    if (ending_ || endSrc_.stop_requested()) return {};
  }
  return st;
}

base::Status rtcSession::setUp() {
  if (!noTimer_.empty()) return base::Fail(fmt::format("taak niet te starten (timers): {}", noTimer_));
  if (!env_.unstarted.empty()) return base::Fail(fmt::format("taak niet te starten ({})", env_.unstarted));
  PeerConfig cfg;
  cfg.iceServers = iceServers(offer_.turn, env_.turnHosts);
  if (!cfg.iceServers.empty()) {
    // The relay servers' names are looked up here, on the offer's own task, where the set-up may wait: never
    // by the media layer, whose lookups nothing bounds. The session's end and the run's stop end the wait.
    std::stop_source stop;
    std::stop_callback ended(endSrc_.get_token(), [&] { stop.request_stop(); });
    std::stop_callback stopped(env_.runStop, [&] { stop.request_stop(); });
    cfg.iceServers = resolveIceServers(std::move(cfg.iceServers), env_.lookup, *env_.clock, stop.get_token(),
                                       env_.timings.relayLookup, [this](std::string_view why) {
                                         env_.out->Write(fmt::format("[relay] server niet gebruikt: {}\n", why));
                                       });
    if (stop.stop_requested()) return base::Fail("opzetten afgebroken");
  }
  cfg.videoTrackId = "screen";
  cfg.videoStreamId = "brindlemark";
  if (env_.settingEngine) env_.settingEngine(cfg);
  if (!env_.peers) return base::Fail("geen WebRTC beschikbaar");
  if (!env_.queue) return base::Fail("taak niet te starten (gebeurtenissen)");

  std::weak_ptr<rtcSession> self = weak_from_this();
  PeerConnection::Callbacks cb;
  cb.onLocalCandidate = [self](const IceCandidateInit& c) {
    if (auto s = self.lock()) s->onLocalCandidate(c);
  };
  cb.onConnectionState = [self](PeerState st) {
    if (auto s = self.lock()) s->onConnectionState(st);
  };
  cb.onDataChannel = [self](std::shared_ptr<DataChannel> ch) {
    if (auto s = self.lock()) {
      s->onDataChannel(std::move(ch));
    } else {
      ch->Close();
    }
  };
  // Picture-loss and full-intra requests ask the media loop, when it runs, for a key frame.
  cb.onKeyFrameRequest = [self] {
    if (auto s = self.lock()) {
      std::shared_ptr<mediaLoop> m;
      {
        std::lock_guard g(s->mu_);
        m = s->media_;
      }
      if (m) m->requestKeyFrame();
    }
  };
  cb.onFault = [self](std::string_view what) {
    if (auto s = self.lock()) s->faulted(what);
  };
  // A task of the media library's that got no thread: what it does never happens (the console's channels
  // do not open, the video does not go out), so the session ends rather than waiting for the operator.
  cb.onTaskRefused = [self](std::string_view task) {
    if (auto s = self.lock()) {
      (void)s->taskStarted(base::Fail("de mediabibliotheek kreeg er geen thread voor"),
                           fmt::format("mediabibliotheek: {}", task));
    }
  };

  auto made = env_.peers->NewPeerConnection(cfg, std::move(cb), *env_.queue);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<PeerConnection> pc = *made;
  {
    std::lock_guard g(mu_);
    if (ending_) {
      pc->Close();
      return base::Fail("de sessie is al beëindigd");
    }
    pc_ = pc;
    track_ = std::make_shared<pacedTrack>(pc->Video(), *env_.clock);
  }

  // The first answer's steps each have their own wait (kNegotiationStep), on the offer's own task.
  if (auto st = pc->SetRemoteOffer(offer_.sdp, kNoNegotiationDeadline); !st) {
    return std::unexpected(base::Wrap(st.error(), "offer niet te verwerken"));
  }
  auto answer = pc->CreateAnswer(kNoNegotiationDeadline);
  if (!answer) return std::unexpected(answer.error());

  auto fps = trust::SDPFingerprints(*answer);
  if (!fps) return std::unexpected(base::Wrap(fps.error(), "eigen fingerprint"));
  for (const auto& f : *fps) {
    if (f != fps->front()) return base::Fail("eigen answer bevat verschillende fingerprints");
  }
  const auto& own = fps->front();

  protocol::Answer rec{.type = std::string(protocol::kAnswerType),
                       .v = 1,
                       .session_id = v_.descriptor.session_id,
                       .descriptor_hash = v_.descriptor_hash,
                       .agent_fp = {.alg = "sha-256", .value = protocol::Bytes(own.begin(), own.end())}};
  auto json = protocol::EncodeJSON(rec);
  if (!json) return std::unexpected(json.error());
  protocol::Bytes bytes{std::string_view(*json)};
  if (!env_.key) return base::Fail("geen sleutel om het antwoord te ondertekenen");
  auto sig = env_.key->Sign(protocol::ContextText(protocol::Context::kAnswer), bytes.span());
  if (!sig) return std::unexpected(sig.error());
  protocol::AnswerMsg msg{.sdp = *answer, .answer_b64 = std::move(bytes), .answer_sig = protocol::Bytes(*sig)};
  if (auto st = sendSignal(protocol::msg::kAnswer, msg); !st) return st;
  // The candidates held so far, and those gathered from now on, go out on the session's candidate task.
  if (!iceTaskStarted()) return {};

  std::vector<IceCandidateInit> remote;
  {
    std::lock_guard g(mu_);
    if (ending_) return {};
    remote.swap(pendingICE_);
    answerSent_ = true;
    armLocked(max_, env_.maxSession);
    // A console that never connects would otherwise hold the host (every other offer is busy) until
    // the maximum session time: it gets the disconnection time to come up.
    if (!connected_ && !disc_.due) armLocked(disc_, env_.timings.disconnect);
  }
  cv_.notify_all();
  iceCv_.notify_all();
  for (const auto& c : remote) (void)pc->AddRemoteCandidate(c);

  startedAt_ = env_.clock->Mono();
  started_.store(true);
  env_.say("Verbinding wordt opgezet...");
  return {};
}

void rtcSession::onLocalCandidate(const IceCandidateInit& c) {
  // Handed to the candidate task: the event queue, which every session shares, never waits for the
  // server's connection. Beyond the bound (a send that waits, a console's offer that makes the library
  // gather many) a candidate is dropped, as one held before the answer is.
  auto rec = ToRecord(c);
  bool go = false;
  {
    std::lock_guard g(mu_);
    if (ending_ || outICE_.size() >= kMaxHeldICE) return;
    outICE_.push_back(std::move(rec));
    go = answerSent_;
  }
  if (go) iceCv_.notify_all();
}

bool rtcSession::iceTaskStarted() {
  base::Status task;
  {
    std::lock_guard g(tasksMu_);
    if (iceTask_.joinable()) return true;
    if (auto t = base::StartThread([this](std::stop_token st) { iceLoop(st); })) {
      iceTask_ = std::move(*t);
    } else {
      task = std::unexpected(t.error());
    }
  }
  return taskStarted(task, "kandidaten");
}

void rtcSession::iceLoop(std::stop_token st) {
  // One candidate at a time in the order gathered, while an answer is out: one that a renegotiation holds
  // goes after its reanswer. Send errors are ignored; a lost connection is the run's to handle.
  std::unique_lock lk(mu_);
  for (;;) {
    iceCv_.wait(lk, st, [&] { return ending_ || (answerSent_ && !outICE_.empty()); });
    if (ending_ || st.stop_requested()) return;
    protocol::ICE msg{.candidate = std::move(outICE_.front())};
    outICE_.pop_front();
    lk.unlock();
    if (auto d = protocol::EncodeJSON(msg)) (void)sendFromTask(protocol::msg::kICE, *d);
    lk.lock();
  }
}

void rtcSession::AddRemoteICE(const protocol::ICECandidate& c) {
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard g(mu_);
    if (remoteICE_ >= kMaxRemoteICE) return;
    ++remoteICE_;
    if (renegBusy_ || !renegSteps_.empty()) {
      // After a renegotiation that has not finished: the renegotiation task gives it on after that one.
      if (renegICE_ < kMaxHeldICE) {
        renegSteps_.push_back({.offer = std::nullopt, .candidate = FromRecord(c)});
        ++renegICE_;
      }
    } else if (pc_ && pendingICE_.empty() && max_.due) {
      pc = pc_;
    } else {
      if (pendingICE_.size() < kMaxHeldICE) pendingICE_.push_back(FromRecord(c));
      return;
    }
  }
  if (pc) {
    (void)pc->AddRemoteCandidate(FromRecord(c));
  } else {
    renegCv_.notify_all();
  }
}

void rtcSession::armLocked(Timer& t, base::Duration after) {
  t.due = env_.clock->Mono() + after;
}

void rtcSession::timerLoop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (rest_) {
      auto rest = std::move(*rest_);
      rest_.reset();
      lk.unlock();
      finishEnd(std::move(rest));
      lk.lock();
      continue;
    }
    auto now = env_.clock->Mono();
    std::string_view fire;
    for (Timer* t : {&max_, &disc_}) {
      if (t->due && now >= *t->due) {
        fire = t->reason;
        t->due.reset();
        break;
      }
    }
    if (!fire.empty()) {
      lk.unlock();
      End(fire, true);
      lk.lock();
      continue;
    }
    base::Duration wait = kIdleWait;
    std::optional<base::Duration> earliest;
    for (Timer* t : {&max_, &disc_}) {
      if (t->due) {
        wait = std::min(wait, *t->due - now);
        earliest = earliest ? std::min(*earliest, *t->due) : *t->due;
      }
    }
    auto maxDue = max_.due, discDue = disc_.due;
    // Also wake when a due time has passed, should the clock have moved on before the wait began.
    env_.clock->WaitFor(lk, cv_, st, wait, [&] {
      return rest_.has_value() || max_.due != maxDue || disc_.due != discDue ||
             (earliest && env_.clock->Mono() >= *earliest);
    });
  }
}

void rtcSession::onConnectionState(PeerState s) {
  env_.out->Write(fmt::format("[verbinding] {}\n", PeerStateName(s)));
  switch (s) {
    case PeerState::Connected: {
      {
        std::lock_guard g(mu_);
        connected_ = true;
        disc_.due.reset();
      }
      cv_.notify_all();
      if (!servicesStarted_.exchange(true)) verifyDTLS();
      break;
    }
    case PeerState::Disconnected:
    case PeerState::Failed: {
      {
        std::lock_guard g(mu_);
        connected_ = false;
        if (!disc_.due && !ending_) armLocked(disc_, env_.timings.disconnect);
      }
      cv_.notify_all();
      break;
    }
    case PeerState::Closed:
      End(endreason::kClosed, true);
      break;
    default:
      break;
  }
}

void rtcSession::logEntry(std::string_view outcome, std::string_view reason, std::string_view check,
                          std::string_view detail, bool withDuration) {
  if (!env_.log) return;
  LogEntry e{.Operator = v_.op.id,
             .Credential = v_.credential.label,
             .Mode = v_.descriptor.mode,
             .Outcome = std::string(outcome),
             .Reason = std::string(reason),
             .Check = std::string(check),
             .Detail = std::string(detail),
             .SessionID = protocol::EncodeB64(v_.descriptor.session_id.span())};
  if (withDuration) e.Duration = SessionDuration(env_.clock->Mono() - startedAt_);
  env_.log->Add(std::move(e));
}

void rtcSession::verifyDTLS() {
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard g(mu_);
    pc = pc_;
  }
  if (!pc) return;
  std::optional<std::vector<uint8_t>> cert;
  if (auto c = pc->RemoteCertificate()) cert = std::move(*c);
  if (auto rej = checkConsoleCert(cert, v_.descriptor.console_fp)) {
    logEntry(kOutcomeRefused, rej->reason, rej->check, rej->detail, false);
    env_.say("De verbinding is verbroken: de console is niet degene die de operator heeft ondertekend.");
    End(endreason::kFingerprint, true);
    return;
  }
  verified_.store(true);
  env_.out->Write(fmt::format(
      "Verbonden met {}. U kunt de sessie beëindigen met de knop Beëindigen of door dit venster te sluiten.\n",
      v_.op.name));

  // The screen first: the operator waits for its first picture, and nothing below needs to come before
  // it. The loop starts its source before the session bar is asked for, outside the session lock (the
  // service's platform writes to its helper); an end that comes in between has stopped the loop, and a
  // stopped loop does not start.
  std::shared_ptr<mediaLoop> media;
  std::shared_ptr<DataChannel> control;
  {
    std::lock_guard g(mu_);
    if (ending_) return;
    media = media_ = std::make_shared<mediaLoop>(env_.platform, track_, env_.out, *env_.clock, env_.timings.media);
    control = control_;
  }
  if (!taskStarted(media->start(), "beeld")) return;
  env_.ui->SessionStarted(v_.op.name, v_.op.org);

  std::shared_ptr<chatSession> chat;
  std::shared_ptr<DataChannel> chatDC, clipDC;
  std::shared_ptr<clipSession> clip;
  {
    std::lock_guard g(mu_);
    chat = chat_;
    chatDC = chatDC_;
    clip = clip_;
    clipDC = clipDC_;
  }
  // Chat and clipboard channels that opened before the check start now.
  if (chat && chatDC->IsOpen() && !taskStarted(chat->start(), "chat")) return;
  if (clip && clipDC->IsOpen() && !taskStarted(clip->start(), "klembord")) return;
  if (control && control->IsOpen()) sendMonitors();
  if (auto st = pc->Stats()) {
    if (auto path = describePath(*st); !path.empty()) env_.out->Write(fmt::format("[meting] verbindingspad: {}\n", path));
  }
  base::Status stats, inventory;
  {
    std::lock_guard tg(tasksMu_);
    {
      std::lock_guard g(mu_);
      if (ending_) return;
    }
    if (auto t = base::StartThread([this](std::stop_token st) { statsLoop(st); })) {
      statsTask_ = std::move(*t);
      // The PC's description, once per session.
      if (auto i = base::StartThread([this](std::stop_token own) {
            std::stop_source ended;
            std::stop_callback a(own, [&] { ended.request_stop(); });
            std::stop_callback b(endSrc_.get_token(), [&] { ended.request_stop(); });
            auto sent = sendInventory(
                ended.get_token(), *env_.platform, *env_.out, env_.user,
                [this](std::string_view type, std::string_view record) { return sendFromTask(type, record); },
                *env_.clock, inventoryTimings{}.sessionCollect);
            (void)taskStarted(sent, "pc-gegevens");
          })) {
        inventoryTask_ = std::move(*i);
      } else {
        inventory = std::unexpected(i.error());
      }
    } else {
      stats = std::unexpected(t.error());
    }
  }
  // The end takes the task lock too: a start that failed ends the session only once it is let go.
  if (taskStarted(stats, "statistiek")) (void)taskStarted(inventory, "pc-gegevens");
}

bool rtcSession::taskStarted(const base::Status& st, std::string_view task) {
  if (st) return true;
  env_.out->Write(fmt::format("Taak niet te starten ({}): {}\n", task, st.error().Text()));
  End(endreason::kNoTask, true);
  return false;
}

void rtcSession::faulted(std::string_view what) {
  env_.out->Write(fmt::format("Fout in een taak van de sessie: {}\n", what));
  End(endreason::kFault, true);
}

void rtcSession::Reoffer(std::string sdp) {
  if (!verified_.load()) return;
  {
    std::lock_guard g(mu_);
    if (ending_) return;
    auto now = env_.clock->Mono();
    std::erase_if(reofferTimes_, [&](base::Duration t) { return now - t >= env_.timings.reofferWindow; });
    if (reofferTimes_.size() >= kMaxReoffers) return;
    reofferTimes_.push_back(now);
  }
  base::Status task;
  {
    std::lock_guard g(tasksMu_);
    if (!renegTask_.joinable()) {
      if (auto t = base::StartThread([this](std::stop_token st) { renegLoop(st); })) {
        renegTask_ = std::move(*t);
      } else {
        task = std::unexpected(t.error());
      }
    }
  }
  if (!taskStarted(task, "heronderhandeling")) return;
  {
    std::lock_guard g(mu_);
    if (ending_) return;
    renegSteps_.push_back({.offer = std::move(sdp), .candidate = {}});
  }
  renegCv_.notify_all();
}

void rtcSession::renegLoop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (renegCv_.wait(lk, st, [&] { return !renegSteps_.empty(); }) && !st.stop_requested()) {
    renegStep step = std::move(renegSteps_.front());
    renegSteps_.pop_front();
    if (!step.offer) --renegICE_;
    if (ending_) continue;
    std::shared_ptr<PeerConnection> pc = pc_;
    renegBusy_ = true;
    lk.unlock();
    if (step.offer) {
      renegotiate(*step.offer);
    } else if (pc) {
      (void)pc->AddRemoteCandidate(step.candidate);
    }
    lk.lock();
    renegBusy_ = false;
  }
}

void rtcSession::renegotiate(const std::string& sdp) {
  // A session that ended since the hand-over renegotiates nothing.
  if (!verified_.load()) return;
  auto fps = trust::SDPFingerprints(sdp);
  if (!fps || fps->empty()) {
    End(endreason::kBadReoffer, true);
    return;
  }
  const auto& want = v_.descriptor.console_fp.value;
  for (const auto& f : *fps) {
    if (want.size() != f.size() || !std::equal(f.begin(), f.end(), want.begin())) {
      End(endreason::kKeyChanged, true);
      return;
    }
  }

  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard g(mu_);
    pc = pc_;
    answerSent_ = false;
  }
  if (!pc) return;
  // One budget for the steps together. A step that fails ends the session, unless the session's end (which
  // closes the connection under it) was first.
  const auto failed = [&](std::string_view reason, const base::Error& err) {
    if (!verified_.load()) return;
    env_.out->Write(fmt::format("Heronderhandeling mislukt: {}\n", err.Text()));
    End(reason, true);
  };
  const NegotiationDeadline until = std::chrono::steady_clock::now() + env_.timings.renegotiation;
  if (auto st = pc->SetRemoteOffer(sdp, until); !st) {
    failed(endreason::kReofferRefused, st.error());
    return;
  }
  auto answer = pc->CreateAnswer(until);
  if (!answer) {
    failed(endreason::kReanswerFailed, answer.error());
    return;
  }
  // Sent as the session's own tasks send: never once the end has let the run go. The candidates held
  // meanwhile follow on the candidate task.
  auto d = protocol::EncodeJSON(protocol::Renegotiate{.sdp = *answer});
  if (!d || !sendFromTask(protocol::msg::kReanswer, *d)) return;
  if (!iceTaskStarted()) return;
  {
    std::lock_guard g(mu_);
    answerSent_ = true;
  }
  iceCv_.notify_all();
  env_.out->Write("Verbinding wordt hersteld...\n");
}

void rtcSession::End(std::string_view localReason, bool tellServer) {
  const bool shared = (env_.queue && env_.queue->OnQueueThread()) || SharedThread::Here();
  const bool onTimer = std::this_thread::get_id() == timerTask_.get_id();
  // The once-guard covers the end's immediate part alone, which never waits: an end that arrives while
  // another one finishes (on the shared queue above all) never waits in it for that end's waits.
  std::optional<endRest> begun;
  std::call_once(endOnce_, [&] {
    // The end's limit counts from here.
    endRest rest;
    rest.teardown = std::make_unique<Teardown>(env_.out, env_.timings.teardown);
    verified_.store(false);
    endSrc_.request_stop();
    rest.reason = std::string(localReason);
    rest.tellServer = tellServer;
    bool up = false;
    std::shared_ptr<pacedTrack> track;
    {
      std::lock_guard g(mu_);
      up = connected_;
      ending_ = true;
      max_.due.reset();
      disc_.due.reset();
      rest.pc = pc_;
      rest.media = media_;
      rest.control = control_;
      rest.block = block_;
      rest.files = files_;
      track = track_;
    }
    cv_.notify_all();
    iceCv_.notify_all();
    // No picture leaves from here on; the screen source itself stops after the record.
    if (track) track->Stop();
    // An unfinished upload goes: its thread removes what it wrote (the rest of the end waits briefly for
    // that). A download stops at its next wait.
    filesEnd_.request_stop();
    if (rest.files) rest.files->end();
    // Nothing stays pressed or blocked on the PC once the operator has gone, also not by a message that
    // passed the certificate check just before the end.
    input_->finish();
    blockEnd_.request_stop();
    {
      std::lock_guard g(tasksMu_);
      statsTask_.request_stop();
    }
    bool byeSent = false;
    if (rest.control && rest.control->IsOpen()) {
      protocol::ControlMsg bye{.k = std::string(protocol::ctl::kBye), .reason = std::string(kEndReason)};
      if (auto text = protocol::EncodeJSON(bye)) byeSent = rest.control->SendText(*text).has_value();
    }
    // Closing the connection drops whatever it has not sent yet: the rest of the end closes the channel and
    // waits (briefly) until the console has closed its side too, which means the bye was delivered. Over a
    // connection that is down there is nobody to wait for, nor from a console that floods the host with
    // channels.
    rest.flush = byeSent && up && localReason != endreason::kTooManyChannels;
    begun = std::move(rest);
  });
  if (begun) {
    // What is left waits: for the screen source to stop, the bye to arrive, an upload to be removed, the
    // connection to close. The session's timer task finishes it, and the session stays until it has: the
    // thread that began the end (the shared event queue, the signalling read loop) goes on at once. Only
    // the timer task itself, or a session without it, finishes here.
    std::shared_ptr<rtcSession> self;
    if (env_.queue && timerTask_.joinable() && !onTimer) self = weak_from_this().lock();
    if (self) {
      begun->self = std::move(self);
      {
        std::lock_guard g(mu_);
        rest_ = std::move(begun);
      }
      cv_.notify_all();
    } else {
      finishEnd(std::move(*begun));
    }
  }
  // Any other thread returns once the end is over, as the first call's does, and waits no longer than the
  // teardown's limit, which ends the process. A thread that every session shares never waits for it.
  if (!shared && !onTimer) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return done_; });
  }
}

void rtcSession::finishEnd(endRest rest) {
  // Every wait of the end, the record's too, ends within the teardown's limit from the end's begin; one that
  // hangs ends the process.
  Teardown& td = *rest.teardown;
  Teardown::Scope here(td);
  // The record first: the server, the session log and the notices have the end before anything waits on
  // the screen source or the media library, so that neither a stop of the service nor a teardown that hangs
  // loses it.
  if (rest.tellServer) {
    td.Step("het einde aan de server");
    const protocol::End end{.reason = std::string(kEndReason)};
    if (env_.sendWithin) {
      if (auto d = protocol::EncodeJSON(end)) (void)env_.sendWithin(protocol::msg::kEnd, sid_.span(), *d, env_.timings.endSend);
    } else {
      (void)sendSignal(protocol::msg::kEnd, end);
    }
  }
  const bool started = started_.load();
  td.Step("het sessielogboek");
  logEntry(kOutcomeEnded, "", "", rest.reason, started);
  td.Step("de melding aan de gebruiker");
  if (started) env_.out->Write(sessionSummary(cpuM_.summary(), fpsM_.summary()) + "\n");
  env_.out->Write(fmt::format("De sessie is beëindigd ({}).\n", rest.reason));
  if (started) {
    env_.ui->SessionEnded(rest.reason);
  } else {
    env_.ui->Status("Het verzoek van ZEPHORIN is ingetrokken.");
  }
  // Then the waits.
  td.Step("het stoppen van het beeld");
  if (rest.media) rest.media->stop();
  td.Step("de invoerblokkering");
  if (rest.block) rest.block->finish();
  td.Step("het verwijderen van een upload");
  if (rest.files) (void)rest.files->settle(kFilesSettle);
  if (rest.flush) {
    td.Step("de bye aan de console");
    rest.control->Close();
    const auto until = std::chrono::steady_clock::now() + env_.timings.byeFlush;
    while (!rest.control->IsClosed() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::optional<std::chrono::steady_clock::duration> closed;
  if (rest.pc) {
    td.Step("het sluiten van de verbinding");
    const auto closing = std::chrono::steady_clock::now();
    rest.pc->Close();
    closed = std::chrono::steady_clock::now() - closing;
  }
  // A teardown that the watch or one of its waits gave up is not over, and says nothing of a close: in the
  // service the process ends here.
  if (td.Finish() && closed) {
    env_.out->Write(fmt::format("[afsluiten] verbinding gesloten na {} ms\n",
                                std::chrono::duration_cast<std::chrono::milliseconds>(*closed).count()));
  }
  // The end may run on one of the session's own tasks (a timer, a restart), and clearing the session
  // from the agent may drop the agent's reference to it. Its destructor joins those tasks, so the
  // last reference must not go on one of them: the event queue lets it go.
  auto self = rest.self ? std::move(rest.self) : weak_from_this().lock();
  // The run is cancelled while this is still its active session: a run that has ended waits for its active
  // session, so the agent stays until clearActive lets the session go, the last thing that does with the
  // agent. (Cleared first, a read loop that returned before the cancel let the run end, and the agent go,
  // while the cancel was still to come.)
  if (env_.cancelRun) env_.cancelRun();
  {
    // A task's call into the run under way returns first (the cancel has dropped the run's connection).
    std::unique_lock g(runMu_);
    runLetGo_ = true;
  }
  if (env_.clearActive) env_.clearActive();
  // Whoever waits for the end may let the run, and with it everything env_ refers to (the queue too),
  // go at once: the end is announced after its last use of them. The queue may let the session go
  // before that; its destructor then joins this thread if it is one of the session's own, and any
  // other thread that ends it holds a reference of its own.
  if (self && env_.queue) env_.queue->Post([self = std::move(self)] {});
  std::lock_guard g(mu_);
  done_ = true;
  cv_.notify_all();
}

base::Status rtcSession::sendFromTask(std::string_view type, std::string_view record) {
  std::shared_lock g(runMu_);
  if (runLetGo_) return base::Fail("de sessie is beëindigd");
  return env_.send(type, sid_.span(), record);
}

double rtcSession::runCPU() {
  std::shared_lock g(runMu_);
  return runLetGo_ ? 0.0 : env_.cpu();
}

bool rtcSession::Ended() const {
  std::lock_guard g(mu_);
  return done_;
}

bool rtcSession::WaitEnded(std::stop_token st) {
  std::shared_ptr<fileSession> files;
  {
    std::unique_lock g(mu_);
    if (!cv_.wait(g, st, [&] { return done_; })) return false;
    files = files_;
  }
  // An upload that the end gave up is removed before the end counts as done.
  if (files) (void)files->settle(kFilesSettle);
  return true;
}

rtcSessionEnv EnvFromHost(SessionHost& host) {
  const auto& o = host.Opts();
  rtcSessionEnv env;
  env.send = [&host](std::string_view type, std::span<const uint8_t> sid, std::string_view record) {
    return host.Send(type, sid, record);
  };
  env.sendWithin = [&host](std::string_view type, std::span<const uint8_t> sid, std::string_view record,
                           base::Duration limit) { return host.SendWithin(type, sid, record, limit); };
  env.say = [&host](std::string_view text) { host.Say(text); };
  env.cpu = [&host] { return host.CPU(); };
  env.cancelRun = [&host] { host.CancelRun(); };
  env.runStop = host.RunToken();
  env.key = &host.Key();
  env.platform = o.Platform;
  env.ui = o.UI;
  env.out = o.Out;
  env.log = o.Log;
  env.turnHosts = o.TURNHosts;
  env.user = o.User;
  env.maxSession = o.MaxSession > base::Duration::zero() ? o.MaxSession : kDefaultMaxSession;
  env.settingEngine = o.SettingEngine;
  return env;
}

void PrepareWebRTCSessions() { PrepareGstMedia(); }

namespace {

// The process's one event queue, made by the first session that can make its thread; none while the
// system refuses it (that session's set-up fails, and the next one tries again).
base::Result<RtcEventQueue*> sharedEventQueue() {
  static std::mutex mu;
  static RtcEventQueue* queue = nullptr;
  std::lock_guard g(mu);
  if (!queue) {
    try {
      queue = new RtcEventQueue();
    } catch (const std::system_error& e) {
      return base::Fail(e.code().message());
    }
  }
  return queue;
}

}  // namespace

SessionFactory WebRTCSessionFactory(rtcSessionTimings timings) {
  return [timings](SessionHost& host, SessionRequest req) -> std::shared_ptr<OfferSession> {
    // One media framework and one event thread for the process: sessions come one after another.
    static PeerFactory* peers = NewGstPeerFactory().release();
    rtcSessionEnv env = EnvFromHost(host);
    env.peers = peers;
    if (auto q = sharedEventQueue()) {
      env.queue = *q;
      // The watch over every session's teardown, made with the queue; without it the set-up fails.
      if (auto w = StartTeardownWatch(); !w) {
        env.unstarted = "afsluitwacht";
        if (env.out) env.out->Write(fmt::format("Taak niet te starten (afsluitwacht): {}\n", w.error().Text()));
      }
    } else if (env.out) {
      env.out->Write(fmt::format("Taak niet te starten (gebeurtenissen): {}\n", q.error().Text()));
    }
    env.timings = timings;
    auto s = std::make_shared<rtcSession>(std::move(env), std::move(req.sid), std::move(req.verified),
                                          std::move(req.offer));
    s->setClearActive([&host, raw = s.get()] { host.ClearActive(raw); });
    return s;
  };
}

}  // namespace agent
