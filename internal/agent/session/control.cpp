// The session's data channels: which are accepted, and the control channel's messages.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include "internal/agent/session/rtc_session.h"
#include "internal/base/thread.h"

namespace agent {

namespace {

// Shown through the file-notice interface, when there is one, as view-only mode switches on or
// off.
constexpr std::string_view kViewOnNote = "ZEPHORIN kijkt alleen mee (bedienen staat uit)";
constexpr std::string_view kViewOffNote = "ZEPHORIN kan weer bedienen";
// Reasons sent with a failed restart: the first when the platform lacks the mode, the second when
// the platform or a thread could not start it.
constexpr std::string_view kRestartUnsupported = "deze pc kan dat niet";
constexpr std::string_view kRestartFailedText = "de herstart kon niet worden gestart";

}  // namespace

// Accepts an incoming channel only when it is ordered and reliable, within the session's channel
// count, and either the first of its label or, for input, within the input limit, with any
// capability it needs present; every other channel is closed. Handlers are installed only after
// that decision, and each one checks that the session still exists and is verified before acting.
void rtcSession::onDataChannel(std::shared_ptr<DataChannel> ch) {
  bool tooMany;
  {
    std::lock_guard g(mu_);
    // Counts every channel the peer opens, refused ones included; the one past kMaxChannels ends
    // the session as well as being closed.
    tooMany = ++channels_ > kMaxChannels;
  }
  if (tooMany) {
    ch->Close();
    End(endreason::kTooManyChannels, true);
    return;
  }
  // Only ordered, fully reliable channels: a retransmit or lifetime limit of any value, 0 included, refuses.
  if (!ch->Ordered() || ch->MaxRetransmits() || ch->MaxPacketLifetime()) {
    ch->Close();
    return;
  }
  const std::string label = ch->Label();
  // The handlers hold the session weakly, as they hold the services; each locks it first and
  // returns when it is gone.
  std::weak_ptr<rtcSession> self = weak_from_this();
  Platform* p = env_.platform.get();
  bool accepted = false;
  DataChannel::Handlers h;
  {
    // Held across the whole choice so that the taken flags and service fields are read and set
    // together; the capability calls below run under it.
    std::lock_guard g(mu_);
    if (label == "control") {
      // A second control channel is refused, and control_ keeps the first.
      if (!control_) {
        control_ = ch;
        accepted = true;
        h.onOpen = [self] {
          // The screen list goes out on open only when the session is already verified; statsTick
          // resends it later when it changes.
          if (auto s = self.lock(); s && s->verified_.load()) s->sendMonitors();
        };
        h.onMessage = [self](const DataMessage& m) {
          auto s = self.lock();
          // Binary messages and those longer than kMaxControlMessage are dropped without a reply.
          if (!s || !s->verified_.load() || !m.text || m.data.size() > kMaxControlMessage) return;
          s->controlMessage(m.data);
        };
      }
    } else if (label == "input") {
      // All feed the session's one input handler.
      if (inputDCs_.size() < kMaxInputChannels) {
        inputDCs_.push_back(ch);  // the session holds its channels: a channel nobody holds is deaf
        accepted = true;
        h.onMessage = [self](const DataMessage& m) {
          auto s = self.lock();
          // In view-only mode input is dropped here, before the input handler sees it.
          if (!s || !s->verified_.load() || !m.text || s->viewOnly_.load()) return;
          s->input_->handle(m.data);
        };
      }
    } else if (label == "chat") {
      auto* chat = dynamic_cast<ChatUI*>(env_.ui.get());
      // Accepted only when the user interface implements ChatUI and reports itself ready, and only
      // once per session.
      if (chat && chat->ChatReady() && !chatTaken_) {
        chatTaken_ = accepted = true;
        chatDC_ = ch;
        // The service shares the user interface's ownership through an aliasing pointer.
        chat_ = std::make_shared<chatSession>(std::shared_ptr<ChatUI>(env_.ui, chat), ch,
                                              fmt::format("{} van {}", v_.op.name, v_.op.org), endSrc_.get_token(),
                                              *env_.clock);
        std::weak_ptr<chatSession> svc = chat_;
        h.onOpen = [self, svc] {
          auto s = self.lock();
          if (auto c = svc.lock(); s && c && s->verified_.load()) (void)s->taskStarted(c->start(), "chat");
        };
        h.onMessage = [self, svc](const DataMessage& m) {
          auto s = self.lock();
          auto c = svc.lock();
          if (!s || !c || !s->verified_.load() || !m.text) return;
          // start() also runs before each message, so a message that precedes onOpen still starts
          // the service; when taskStarted returns false the message is dropped.
          if (!s->taskStarted(c->start(), "chat")) return;
          c->handleText(m.data);
        };
      }
    } else if (label == "clip") {
      auto* cp = dynamic_cast<ClipboardPlatform*>(p);
      std::shared_ptr<Clipboard> cb;
      // cb is assigned inside the condition: Clipboard() is asked only when the platform has the
      // capability and no clip channel was taken, and a null clipboard refuses the channel.
      if (cp && !clipTaken_ && (cb = cp->Clipboard())) {
        clipTaken_ = accepted = true;
        clipDC_ = ch;
        clip_ = std::make_shared<clipSession>(std::move(cb), ch, env_.out, endSrc_.get_token(), *env_.clock);
        std::weak_ptr<clipSession> svc = clip_;
        h.onOpen = [self, svc] {
          auto s = self.lock();
          if (auto c = svc.lock(); s && c && s->verified_.load()) (void)s->taskStarted(c->start(), "klembord");
        };
        h.onMessage = [self, svc](const DataMessage& m) {
          auto s = self.lock();
          auto c = svc.lock();
          if (!s || !c || !s->verified_.load()) return;
          if (!s->taskStarted(c->start(), "klembord")) return;
          if (m.text) {
            c->handleText(m.data);
          } else {
            // Binary frames go to the clipboard service as bytes, text frames as text.
            c->handleBinary(std::span(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size()));
          }
        };
      }
    } else if (label == "draw") {
      auto* dp = dynamic_cast<DrawProvider*>(p);
      std::shared_ptr<Drawer> drawer;
      if (dp && !drawTaken_ && (drawer = dp->Drawer())) {
        drawTaken_ = accepted = true;
        drawDC_ = ch;
        // The draw channel gets no onOpen handler, and binary messages are dropped: only text
        // reaches the draw service.
        draw_ = newDrawSession(std::move(drawer), endSrc_.get_token(), *env_.clock);
        std::weak_ptr<drawSession> svc = draw_;
        h.onMessage = [self, svc](const DataMessage& m) {
          auto s = self.lock();
          auto d = svc.lock();
          if (!s || !d || !s->verified_.load() || !m.text) return;
          d->handleText(m.data);
        };
      }
    } else if (label == "file") {
      auto* fp = dynamic_cast<FilesPlatform*>(p);
      std::shared_ptr<FileSystem> files;
      if (fp && !fileTaken_ && (files = fp->Files())) {
        fileTaken_ = accepted = true;
        fileDC_ = ch;
        fileSession::Note note;
        // File notices are optional; without a FileNotifier the note stays empty. The lambda also
        // holds the interface's shared pointer, so n stays valid.
        if (auto* n = dynamic_cast<FileNotifier*>(env_.ui.get())) {
          note = [ui = env_.ui, n](std::string_view text) { n->FileNote(text); };
        }
        // The file service stops on filesEnd_, a source of its own, while the other services take
        // endSrc_'s token.
        files_ = std::make_shared<fileSession>(std::move(files), ch, env_.out, std::move(note), filesEnd_.get_token(),
                                               *env_.clock);
        // The channel holds its handlers: they hold the service weakly, since it holds the channel.
        std::weak_ptr<fileSession> svc = files_;
        h.onOpen = [self, svc] {
          auto s = self.lock();
          if (auto f = svc.lock(); s && f && s->verified_.load()) f->start();
        };
        h.onMessage = [self, svc](const DataMessage& m) {
          auto s = self.lock();
          auto f = svc.lock();
          if (!s || !f || !s->verified_.load()) return;
          // Runs before every message as well as on open, so the service is started even when a
          // message arrives first.
          f->start();
          if (m.text) {
            f->handleText(m.data);
          } else {
            f->handleBinary(std::span(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size()));
          }
        };
      }
    } else if (label == "term") {
      auto* tp = dynamic_cast<TermProvider*>(p);
      std::shared_ptr<TermStarter> starter;
      if (tp && !termTaken_ && (starter = tp->Terminal())) {
        termTaken_ = accepted = true;
        // Sets the level at which onBufferedAmountLow fires, which calls bufferedLow on the
        // terminal service.
        ch->SetBufferedAmountLowThreshold(kTermLowWater);
        termSession::Note note;
        if (auto* n = dynamic_cast<FileNotifier*>(env_.ui.get())) note = [ui = env_.ui, n](std::string_view t) { n->FileNote(t); };
        term_ = newTermSession(std::move(starter), ch, env_.out, std::move(note), endSrc_.get_token(), *env_.clock);
        std::weak_ptr<termSession> term = term_;
        h.onMessage = [self, term](const DataMessage& m) {
          auto s = self.lock();
          auto t = term.lock();
          if (!s || !t || !s->verified_.load()) return;
          if (m.text) {
            t->handleText(m.data);
          } else {
            t->handleBinary(std::span(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size()));
          }
        };
        h.onBufferedAmountLow = [term] {
          if (auto t = term.lock()) t->bufferedLow();
        };
      }
    }
  }
  // Any other label, or a listed one whose capability is missing or already taken, ends here.
  if (!accepted) {
    ch->Close();
    return;
  }
  // Handlers are set outside the lock, after the channel was kept in its field.
  ch->SetHandlers(std::move(h));
}

// Creates the block state lazily, at most once per session; returns null before verification or
// without a platform that can block, and once the session is ending returns whatever already
// exists, possibly null.
std::shared_ptr<blockState> rtcSession::blocker() {
  if (!verified_.load()) return nullptr;
  auto ib = std::dynamic_pointer_cast<InputBlocker>(env_.platform);
  if (!ib || !ib->CanBlock()) return nullptr;
  std::lock_guard g(mu_);
  if (block_ || ending_) return block_;
  auto ps = std::dynamic_pointer_cast<PrivacyScreen>(env_.platform);
  // A privacy screen that reports it cannot be shown is left out; blocking still works without it.
  if (ps && !ps->CanPrivacy()) ps.reset();
  std::weak_ptr<rtcSession> self = weak_from_this();
  blockCallbacks cb;
  if (auto* n = dynamic_cast<FileNotifier*>(env_.ui.get())) {
    cb.note = [ui = env_.ui, n](std::string_view text) { n->FileNote(text); };
  }
  // The callbacks hold the session weakly, so the block state does not keep the session alive.
  cb.report = [self](bool on) {
    if (auto s = self.lock()) s->sendControl({.k = std::string(protocol::ctl::kBlock), .on = on});
  };
  cb.reportPriv = [self](bool on) {
    if (auto s = self.lock()) s->sendControl({.k = std::string(protocol::ctl::kPrivacy), .on = on});
  };
  cb.logPriv = [self](std::string_view detail) {
    if (auto s = self.lock()) s->logEntry(kOutcomePrivacy, "", "", detail, false);
  };
  // Stopped through blockEnd_'s token, not endSrc_.
  block_ = std::make_shared<blockState>(std::move(ib), std::move(ps), std::move(cb), blockEnd_.get_token());
  return block_;
}

// Drops the message when there is no open control channel, when its queue already holds
// kControlBacklog bytes or more, or when encoding fails; send errors are ignored. The channel
// pointer is copied under the lock, so sending happens without it.
void rtcSession::sendControl(const protocol::ControlMsg& m) {
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard g(mu_);
    ch = control_;
  }
  if (!ch || !ch->IsOpen() || ch->BufferedAmount() >= kControlBacklog) return;
  auto text = protocol::EncodeJSON(m);
  if (!text) return;
  (void)ch->SendText(*text);
}

// Capturing all screens as one needs both the capability and at least two screens; with a single
// screen it is refused.
bool rtcSession::canCaptureAll() {
  auto* all = dynamic_cast<AllMonitors*>(env_.platform.get());
  return all && all->CanCaptureAll() && env_.platform->Monitors().size() >= 2;
}

// Sends the screen list and remembers it for statsTick's change check, then a capabilities message
// unless there are no restart modes, no blocking and no all-screen capture. Privacy alone never
// sends capabilities, since it depends on blocking.
void rtcSession::sendMonitors() {
  std::lock_guard g(monitorsMu_);
  auto list = env_.platform->Monitors();
  sentMonitors_ = list;
  sendControl({.k = std::string(protocol::ctl::kMonitors), .list = std::move(list)});
  std::vector<std::string> modes;
  if (auto* r = dynamic_cast<Restarter*>(env_.platform.get())) modes = r->RestartModes();
  // May create the block state here, the first time the screen list goes out.
  auto bs = blocker();
  const bool block = bs != nullptr, privacy = bs && bs->hasPrivacy();
  const bool all = canCaptureAll();
  if (modes.empty() && !block && !all) return;
  sendControl({.k = std::string(protocol::ctl::kCaps), .modes = std::move(modes), .block = block, .all_mon = all,
               .privacy = privacy});
}

void rtcSession::controlMessage(std::string_view msg) {
  // Read leniently as the whole record (a wrongly typed member of any kind refuses the message), and
  // again for which numbers were present.
  protocol::ControlMsg m;
  protocol::ControlIn in;
  if (!protocol::DecodeLenient(msg, m) || !protocol::DecodeLenient(msg, in)) return;

  // media_ is copied under the lock and used without it; before a media loop exists it is null,
  // and screen and quality requests are then ignored.
  std::shared_ptr<mediaLoop> media;
  {
    std::lock_guard g(mu_);
    media = media_;
  }
  const std::string& k = m.k;
  if (k == protocol::ctl::kBye) {
    End(endreason::kOperator, true);
  } else if (k == protocol::ctl::kView) {
    setViewOnly(m.on);
  } else if (k == protocol::ctl::kBlock) {
    // Without blocking support the console receives a block message with no value set, and the
    // same holds for privacy below.
    if (auto bs = blocker()) {
      bs->set(m.on);
    } else {
      sendControl({.k = std::string(protocol::ctl::kBlock)});
    }
  } else if (k == protocol::ctl::kPrivacy) {
    if (auto bs = blocker()) {
      bs->setPrivacy(m.on);
    } else {
      sendControl({.k = std::string(protocol::ctl::kPrivacy)});
    }
  } else if (k == protocol::ctl::kMonitor) {
    // Valid screens are 0..n-1 of the current list, or kAllMonitors when all-screen capture is
    // possible; any other index is dropped silently.
    const auto n = static_cast<int64_t>(env_.platform->Monitors().size());
    if (!media) return;
    const bool valid = (m.i >= 0 && m.i < n) || (m.i == protocol::kAllMonitors && canCaptureAll());
    if (!valid) return;
    // Input is released first, then the injector and the media loop move to the new screen.
    input_->releaseAll();
    if (auto inj = env_.platform->Injector()) inj->SetMonitor(static_cast<int>(m.i));
    media->setMonitor(static_cast<int>(m.i));
  } else if (k == protocol::ctl::kQuality) {
    if (!media) return;
    int fps, kbps;
    {
      std::lock_guard g(mu_);
      // A number the console left out keeps its current value.
      if (in.fps) fps_ = static_cast<int>(std::clamp(std::trunc(*in.fps), 1.0, 60.0));
      if (in.kbps) kbps_ = static_cast<int>(std::clamp<int64_t>(*in.kbps, 200, 20000));
      fps = fps_;
      kbps = kbps_;
    }
    // Called outside the lock with the stored pair, even when the message gave neither number.
    media->setRate(fps, kbps);
  } else if (k == protocol::ctl::kRestart) {
    startRestart(m.mode);
  }
}

// Notes, logs and releases input only on a real change, but always echoes the state, so the
// console sees the current value.
void rtcSession::setViewOnly(bool on) {
  const bool old = viewOnly_.exchange(on);
  if (old != on) {
    if (on) input_->releaseAll();
    if (auto* n = dynamic_cast<FileNotifier*>(env_.ui.get())) n->FileNote(on ? kViewOnNote : kViewOffNote);
    env_.out->Write(fmt::format("Alleen meekijken: {}\n", on));
  }
  sendControl({.k = std::string(protocol::ctl::kView), .on = on});
}

void rtcSession::startRestart(std::string mode) {
  // One restart at a time, on the session's one restart task, made by the first request: a request
  // while one runs is ignored. The event thread only hands the request over and never waits for the
  // task, which may still be answering the previous request.
  base::Error noThread;
  {
    std::lock_guard g(tasksMu_);
    if (restartBusy_) return;
    if (!restartTask_.joinable()) {
      if (auto t = base::StartThread([this](std::stop_token st) { restartLoop(st); })) {
        restartTask_ = std::move(*t);
      } else {
        // A failed start leaves restartTask_ unjoinable, so the next request tries again.
        noThread = t.error();
      }
    }
    if (restartTask_.joinable()) {
      // restartBusy_ stays set until restart() calls restartDone, so requests during a restart
      // return at the check above.
      restartBusy_ = true;
      restartNext_ = std::move(mode);
      restartCv_.notify_all();
      return;
    }
  }
  // No thread to be had: the operator hears that the restart could not be started, and may ask again.
  env_.out->Write(fmt::format("Taak niet te starten (herstart): {}\n", noThread.Text()));
  sendControl({.k = std::string(protocol::ctl::kRestartFailed), .reason = std::string(kRestartFailedText)});
}

void rtcSession::restartLoop(std::stop_token st) {
  std::unique_lock lk(tasksMu_);
  // wait returns the predicate's value when st is stopped; the extra check also ends the loop when
  // a request and a stop arrive together.
  while (restartCv_.wait(lk, st, [&] { return restartNext_.has_value(); }) && !st.stop_requested()) {
    std::string mode = std::move(*restartNext_);
    restartNext_.reset();
    // The lock is released while restart runs, so startRestart can still see restartBusy_ and
    // return without waiting.
    lk.unlock();
    restart(mode);
    lk.lock();
  }
}

void rtcSession::restartDone() {
  std::lock_guard g(tasksMu_);
  restartBusy_ = false;
}

void rtcSession::restart(std::string mode) {
  // Each answer that leaves the session running goes out once the next request would be taken: the
  // operator may ask again the moment the console hears it.
  auto* r = dynamic_cast<Restarter*>(env_.platform.get());
  std::vector<std::string> modes;
  if (r) modes = r->RestartModes();
  // A platform without Restarter, or a mode missing from its current list, is answered as
  // unsupported.
  if (!r || std::find(modes.begin(), modes.end(), mode) == modes.end()) {
    restartDone();
    sendControl({.k = std::string(protocol::ctl::kRestartFailed), .reason = std::string(kRestartUnsupported)});
    return;
  }
  // When restarting_ is already set the request gets no answer; it is cleared only on failure.
  if (restarting_.exchange(true)) {
    restartDone();
    return;
  }
  // Only the mode "safe" gets its own wording; any other allowed mode is logged as a plain
  // restart.
  const std::string_view label = mode == "safe" ? "herstart in veilige modus" : "herstart";
  env_.out->Write(fmt::format("{} gevraagd door de operator\n", label));
  if (auto st = r->Restart(mode); !st) {
    restarting_.store(false);
    env_.out->Write(fmt::format("{} mislukt: {}\n", label, st.error().Text()));
    restartDone();
    sendControl({.k = std::string(protocol::ctl::kRestartFailed), .reason = std::string(kRestartFailedText)});
    return;
  }
  // The session ends: no restart follows this one.
  sendControl({.k = std::string(protocol::ctl::kRestarting), .mode = mode});
  // restartBusy_ is not cleared here, so startRestart ignores every later request in this session.
  End(endreason::kRestart, true);
}

// Ticks once every statsEvery until st is stopped, when Sleep returns false.
void rtcSession::statsLoop(std::stop_token st) {
  while (env_.clock->Sleep(env_.timings.statsEvery, st)) statsTick();
}

// Each tick resends changed screens, logs input every fifth tick, stores CPU and frame rate in the
// meters for the session summary, and sends a stats message; nothing happens before a media loop
// exists.
void rtcSession::statsTick() {
  std::shared_ptr<mediaLoop> media;
  std::shared_ptr<DataChannel> control;
  {
    std::lock_guard g(mu_);
    media = media_;
    control = control_;
  }
  if (!media) return;
  // A platform may learn its screens only after the list went out (the service's relay has a
  // placeholder until its helper first reports): the console gets the list again when it changed.
  if (control && control->IsOpen() && verified_.load()) {
    bool changed;
    {
      std::lock_guard g(monitorsMu_);
      // Compares only after a list was sent: while sentMonitors_ is empty the result is false. The
      // lock is released before sendMonitors, which takes it again.
      changed = sentMonitors_ && *sentMonitors_ != env_.platform->Monitors();
    }
    if (changed) sendMonitors();
  }
  auto [fps, encMs] = media->stats();
  // statTicks_ advances only on ticks with a media loop, so input is logged on every fifth of
  // those.
  if (++statTicks_ % 5 == 0) logInput();
  // Rounded to one decimal before it is stored and sent: 12.34 becomes 12.3.
  const double cpu = std::round(runCPU() * 10) / 10;
  cpuM_.add(cpu);
  fpsM_.add(fps);
  sendControl({.k = std::string(protocol::ctl::kStats), .fps = fps, .enc_ms = encMs, .cpu = cpu});
}

// Writes a line only when the snapshot differs from the last one written; LastErr and the screen
// size are printed but not compared, so a change in them alone writes nothing.
void rtcSession::logInput() {
  InputSnapshot snap{.received = input_->got(), .limited = input_->limited()};
  InputStats st;
  if (auto* s = dynamic_cast<InputStatter*>(env_.platform.get())) st = s->InputStats();
  // The platform counts for as long as it runs; the line tells what this session added.
  snap.sent = std::max<int64_t>(0, st.Sent - inputBase_.Sent);
  // Clamped at zero, so a platform count below the session's baseline, say 5 against 8, gives 0
  // rather than -3.
  snap.failed = std::max<int64_t>(0, st.Failed - inputBase_.Failed);
  snap.viewOnly = viewOnly_.load();
  if (lastInput_ == snap) return;
  lastInput_ = snap;
  env_.out->Write(fmt::format(
      "[invoer] ontvangen {}, begrensd {}, naar het systeem {}, geweigerd {} (fout {}), scherm {}x{}, alleen meekijken {}\n",
      snap.received, snap.limited, snap.sent, snap.failed, st.LastErr, st.MonW, st.MonH, snap.viewOnly));
}

}  // namespace agent
