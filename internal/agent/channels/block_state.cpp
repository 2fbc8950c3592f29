#include "internal/agent/channels/block_state.h"

#include <utility>

#include "internal/base/thread.h"

namespace agent {

namespace {

// The blocker's Esc signals with anything queued before now dropped: the queue outlives sessions, and
// an Esc pressed as the previous session ended must not undo this session's first block.
Receiver<Signal> freshEscapes(InputBlocker& b) {
  Receiver<Signal> r = b.BlockEscapes();
  while (r.TryRecv()) {
  }
  return r;
}

}  // namespace

blockState::blockState(std::shared_ptr<InputBlocker> b, std::shared_ptr<PrivacyScreen> ps, blockCallbacks cb,
                       std::stop_token end)
    : b_(std::move(b)),
      ps_(std::move(ps)),
      cb_(std::move(cb)),
      escapes_(freshEscapes(*b_)),
      endCb_(std::move(end), [this] {
        {
          std::lock_guard g(qMu_);
          ending_ = true;
        }
        qCv_.notify_all();
        watcher_.request_stop();
        switcher_.request_stop();
      }) {
  // Without the Esc watcher the user at the PC would have no way out of a block, and without the switcher
  // nothing is switched on; switching off needs no wait and is done at once. (The session makes its block
  // state before its end can come, so the end's callback meets these threads already started.)
  if (auto w = base::StartThread([this](std::stop_token st) { watch(st); })) {
    watcher_ = std::move(*w);
    if (auto s = base::StartThread([this](std::stop_token st) { switcher(st); })) {
      switcher_ = std::move(*s);
      return;
    }
  }
  std::lock_guard g(qMu_);
  noSwitcher_ = true;
}

blockState::~blockState() = default;

void blockState::set(bool on) { ask({.privacy = false, .on = on}); }

void blockState::setPrivacy(bool on) {
  if (!ps_) {
    reportPriv(false);
    return;
  }
  ask({.privacy = true, .on = on});
}

void blockState::ask(request r) {
  {
    std::lock_guard g(qMu_);
    if (ending_) {
      answerOff(r);
      return;
    }
    if (!noSwitcher_ && waiting_.size() < kMaxWaiting) {
      waiting_.push_back(r);
      qCv_.notify_all();
      return;
    }
    if (!noSwitcher_ || r.on) {
      // Nothing is switched here: the state as it is.
      if (r.privacy) {
        reportPriv(privNow_.load());
      } else {
        report(onNow_.load());
      }
      return;
    }
  }
  // Switching off waits for nothing, and with no switcher there is no switch on under way.
  r.privacy ? doSetPrivacy(false, {}) : doSet(false, {});
}

void blockState::switcher(std::stop_token st) {
  std::unique_lock lk(qMu_);
  while (qCv_.wait(lk, st, [&] { return !waiting_.empty(); }) && !st.stop_requested()) {
    request r = waiting_.front();
    waiting_.pop_front();
    busy_ = true;
    lk.unlock();
    r.privacy ? doSetPrivacy(r.on, st) : doSet(r.on, st);
    lk.lock();
    busy_ = false;
    qCv_.notify_all();
  }
  // From here on requests are answered without this thread. It stops at the session's end, which
  // lets go of everything: what still waits is answered with off and not carried out.
  noSwitcher_ = true;
  const auto left = std::exchange(waiting_, {});
  qCv_.notify_all();
  lk.unlock();
  for (request r : left) answerOff(r);
}

void blockState::settle() {
  std::unique_lock lk(qMu_);
  qCv_.wait(lk, [&] { return (waiting_.empty() && !busy_) || noSwitcher_; });
}

void blockState::doSet(bool on, std::stop_token st) {
  if (!on) {
    bool priv;
    {
      std::lock_guard g(mu_);
      priv = priv_;
    }
    if (priv) doSetPrivacy(false, st);  // which unblocks too
  }
  std::unique_lock lk(mu_);
  if (on_ == on || (on && ended_)) {
    lk.unlock();
    report(on_);
    return;
  }
  if (auto done = on ? b_->BlockInputOn(st) : b_->BlockInput(false); !done && on) {
    lk.unlock();
    report(false);
    return;
  }
  on_ = on;
  onNow_ = on;
  lk.unlock();
  note(on ? kBlockOnNote : kBlockOffNote);
  report(on);
}

void blockState::doSetPrivacy(bool on, std::stop_token st) {
  std::unique_lock lk(mu_);
  if (priv_ == on || (on && ended_)) {
    lk.unlock();
    reportPriv(priv_);
    return;
  }
  if (on) {
    bool blockedHere = false;
    if (!on_) {
      if (!b_->BlockInputOn(st)) {
        lk.unlock();
        reportPriv(false);
        return;
      }
      blockedHere = true;
    }
    if (!ps_->PrivacyScreenOn(st)) {
      if (blockedHere) (void)b_->BlockInput(false);
      lk.unlock();
      reportPriv(false);
      return;
    }
    on_ = priv_ = true;
    onNow_ = privNow_ = true;
    lk.unlock();
    logPriv("aan");
    note(kPrivacyOnNote);
    report(true);
    reportPriv(true);
    return;
  }
  (void)ps_->SetPrivacyScreen(false);
  (void)b_->BlockInput(false);
  on_ = priv_ = false;
  onNow_ = privNow_ = false;
  lk.unlock();
  logPriv("uit");
  note(kPrivacyOffNote);
  report(false);
  reportPriv(false);
}

void blockState::finish() {
  {
    std::lock_guard g(qMu_);
    ending_ = true;
  }
  switcher_.request_stop();
  if (switcher_.joinable()) switcher_.join();
  {
    std::lock_guard g(qMu_);
    noSwitcher_ = true;
  }
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

bool blockState::privOn() {
  std::lock_guard g(mu_);
  return priv_;
}

void blockState::watch(std::stop_token st) {
  while (escapes_.Recv(st)) onEscape();
  atEnd();
}

void blockState::onEscape() {
  // The signal also comes when the desktop side had to let go by itself (the privacy screen could not
  // be shown, or a new helper took over): then nobody pressed Esc, and the log and notice say so.
  bool lost = false;
  if (auto cause = std::dynamic_pointer_cast<BlockReleaseCause>(b_)) lost = cause->TakeBlockRelease() == BlockRelease::Lost;
  bool wasOn, wasPriv;
  {
    std::lock_guard g(mu_);
    wasOn = on_;
    wasPriv = priv_;
    on_ = priv_ = false;
    onNow_ = privNow_ = false;
    if (wasPriv && ps_) (void)ps_->SetPrivacyScreen(false);
    if (wasOn) (void)b_->BlockInput(false);
  }
  if (wasPriv) {
    logPriv(lost ? "uit: afscherming weggevallen" : "uit: de klant drukte op Esc");
    note(lost ? kBlockOffNote : kEscPrivacyNote);
    reportPriv(false);
  } else if (wasOn) {
    note(lost ? kBlockOffNote : kEscBlockNote);
  }
  if (wasOn) report(false);
}

void blockState::atEnd() {
  std::lock_guard g(mu_);
  ended_ = true;
  if (priv_) {
    priv_ = false;
    privNow_ = false;
    if (ps_) (void)ps_->SetPrivacyScreen(false);
    logPriv("uit: einde van de sessie");
  }
  if (on_) {
    on_ = false;
    onNow_ = false;
    (void)b_->BlockInput(false);
  }
}

}  // namespace agent
