/*
 * Sends the screen as video to a paced track on a thread of its own. A platform that is an
 * EncodedSource hands over finished samples; any other is captured and encoded here. setRate and
 * setMonitor write settings under mu_, and each pass of the loop reads them once. start launches
 * the thread, and stop waits on finMu_ and finCv_ for the loop to say it has finished. Frame
 * counts and encode times feed stats.
 */
#include "internal/agent/media/paced_media_loop.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/base/thread.h"

namespace agent {

namespace {

// Keeps one decimal: 29.96 becomes 30.0.
double Round1(double v) { return std::round(v * 10) / 10; }

}  // namespace

mediaLoop::mediaLoop(std::shared_ptr<Platform> p, std::shared_ptr<pacedTrack> track, std::shared_ptr<Writer> out,
                     const base::Clock& clock, mediaLoopTimings timings)
    : p_(std::move(p)), track_(std::move(track)), out_(std::move(out)), clock_(clock), t_(timings) {
  // If more than one monitor is marked primary, the last one is used.
  for (const auto& m : p_->Monitors()) {
    if (m.primary) monitor_ = static_cast<int>(m.i);
  }
  if (auto inj = p_->Injector()) inj->SetMonitor(monitor_);
  statStart_ = clock_.Mono();
}

mediaLoop::~mediaLoop() {
  quit_.request_stop();
  if (!task_.joinable()) return;
  // The task's own reference may be the last one: then this runs on the task itself.
  if (task_.get_id() == std::this_thread::get_id()) {
    // Joining its own thread would throw, so the thread is let go to finish returning.
    task_.detach();
  } else {
    task_.join();
  }
}

base::Status mediaLoop::start() {
  std::lock_guard g(finMu_);
  if (started_ || finished_) return {};
  std::tuple<int, int, int> applied{0, 0, 0};
  auto* src = dynamic_cast<EncodedSource*>(p_.get());
  if (src) {
    const Settings s = read();
    // These settings count as applied, so runEncoded does not send them again through SetVideo.
    applied = {s.monitor, s.fps, s.kbps};
    src->StartVideo(s.monitor, s.fps, s.kbps);
  }
  // The thread holds a shared reference, so the loop lives until run returns and the destructor
  // may run on this thread.
  auto t = base::StartThread([self = shared_from_this(), applied] { self->run(applied); });
  if (!t) {
    if (src) src->StopVideo();
    // Without a thread, the video is stopped again and the loop counts as finished, so a later
    // stop returns at once.
    finished_ = true;
    return std::unexpected(t.error());
  }
  started_ = true;
  task_ = std::move(*t);
  return {};
}

void mediaLoop::setRate(int fps, int kbps) {
  std::lock_guard g(mu_);
  fps_ = fps;
  kbps_ = kbps;
}

void mediaLoop::setMonitor(int index) {
  std::lock_guard g(mu_);
  monitor_ = index;
  restart_ = true;
}

int mediaLoop::monitor() const {
  std::lock_guard g(mu_);
  return monitor_;
}

mediaLoop::Settings mediaLoop::read() {
  std::lock_guard g(mu_);
  Settings s{monitor_, fps_, kbps_, restart_};
  // A restart request is consumed here, so only the first read after setMonitor sees it.
  restart_ = false;
  return s;
}

void mediaLoop::stop() {
  quit_.request_stop();
  std::unique_lock lk(finMu_);
  if (!started_) finished_ = true;
  if (finished_ || gaveUp_) return;
  // The wait lasts at most stopWait. If the loop is stuck, gaveUp_ makes every later stop return
  // at once.
  if (!clock_.WaitFor(lk, finCv_, {}, t_.stopWait, [this] { return finished_; })) gaveUp_ = true;
}

std::pair<double, double> mediaLoop::stats() {
  std::lock_guard g(statMu_);
  const base::Duration now = clock_.Mono();
  const base::Duration elapsed = now - statStart_;
  // The figures are recomputed at most once a second; between recomputations the last ones are
  // returned. For example, 45 frames over 1.5 s give 30 fps, and 90000 µs of encoding over those
  // frames gives 2.0 ms each.
  if (elapsed >= std::chrono::seconds(1)) {
    lastFPS_ = static_cast<double>(frames_) / std::chrono::duration<double>(elapsed).count();
    if (frames_ > 0) {
      const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(encTotal_).count();
      lastEncMs_ = (static_cast<double>(us) / 1000.0) / static_cast<double>(frames_);
    }
    frames_ = 0;
    encTotal_ = base::Duration{0};
    statStart_ = now;
  }
  return {Round1(lastFPS_), Round1(lastEncMs_)};
}

void mediaLoop::run(std::tuple<int, int, int> applied) {
  if (auto* src = dynamic_cast<EncodedSource*>(p_.get())) {
    runEncoded(*src, applied);
  } else {
    runCaptured();
  }
  {
    std::lock_guard g(finMu_);
    finished_ = true;
  }
  finCv_.notify_all();
}

bool mediaLoop::pause(base::Duration d) {
  // A zero or negative wait, as after an overrun pass, does not sleep but still reports a stop.
  if (d <= base::Duration::zero()) return !quit_.stop_requested();
  return clock_.Sleep(d, quit_.get_token());
}

void mediaLoop::print(std::string_view text) {
  if (out_) out_->Write(text);
}

void mediaLoop::countFrame(base::Duration encode) {
  std::lock_guard g(statMu_);
  frames_++;
  encTotal_ += encode;
}

void mediaLoop::runEncoded(EncodedSource& src, std::tuple<int, int, int> applied) {
  while (!quit_.stop_requested()) {
    const Settings s = read();
    std::tuple<int, int, int> want{s.monitor, s.fps, s.kbps};
    // Monitor, rate and bitrate change together in one SetVideo. The monitor is part of the tuple,
    // so the restart flag is not needed here.
    if (want != applied) {
      src.SetVideo(s.monitor, s.fps, s.kbps);
      track_->SetRate(s.kbps);
      applied = want;
    }
    if (forceKey_.exchange(false)) src.KeyFrame();
    auto sample = src.NextSample(t_.sampleWait);
    if (quit_.stop_requested()) break;  // a frame that comes after the stop is not sent
    if (!sample || sample->data.empty()) continue;
    (void)track_->WriteSample(sample->data, sample->duration);
    // Encoding happens in the platform, so stats shows 0 ms for it.
    countFrame(base::Duration{0});
  }
  src.StopVideo();
}

void mediaLoop::runCaptured() {
  std::unique_ptr<Capturer> cap;
  std::unique_ptr<Encoder> enc;
  int encW = 0, encH = 0, encFps = 0, encKbps = 0;
  bool sentAny = false;
  base::Duration lastSent{0}, lastEncodeStart{0};
  auto dropEncoder = [&] {
    if (enc) enc->Close();
    enc.reset();
  };
  auto dropCapturer = [&] {
    if (cap) cap->Close();
    cap.reset();
  };

  while (!quit_.stop_requested()) {
    const Settings s = read();
    // This is one frame's time, about 33.3 ms at 30 fps. It bounds the capture wait and paces each
    // pass.
    const base::Duration interval = std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1)) / s.fps;
    if (s.restart) {
      dropEncoder();
      dropCapturer();
    }
    if (!cap) {
      auto c = p_->NewCapturer(s.monitor);
      if (!c) {
        print(fmt::format("Opname niet te starten: {}\n", c.error().Text()));
        if (!pause(t_.retryWait)) break;
        continue;
      }
      cap = std::move(*c);
      forceKey_ = true;
    }

    const base::Duration passStart = clock_.Mono();
    auto next = cap->Next(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
    if (quit_.stop_requested()) break;
    if (!next) {
      dropEncoder();
      dropCapturer();
      if (!pause(t_.captureErrorWait)) break;
      continue;
    }
    if (!next->frame) continue;
    const Frame& frame = *next->frame;

    // Each encoder is built for one frame size. A new size gets a new encoder and a forced key
    // frame.
    if (enc && (encW != frame.W || encH != frame.H)) dropEncoder();
    if (!enc) {
      auto e = p_->NewEncoder(frame.W, frame.H, s.fps, s.kbps);
      if (!e) {
        print(fmt::format("Encoder niet te starten: {}\n", e.error().Text()));
        if (!pause(t_.retryWait)) break;
        continue;
      }
      enc = std::move(*e);
      encW = frame.W;
      encH = frame.H;
      encFps = s.fps;
      encKbps = s.kbps;
      forceKey_ = true;
      track_->SetRate(s.kbps);
    }
    if (s.fps != encFps || s.kbps != encKbps) {
      (void)enc->SetRate(s.fps, s.kbps);
      track_->SetRate(s.kbps);
      encFps = s.fps;
      encKbps = s.kbps;
    }

    const bool key = forceKey_.exchange(false);
    // An unchanged picture is encoded only when a key frame is due, when nothing has been sent
    // yet, or once unchangedEvery has passed.
    if (!next->isNew && !key && sentAny && clock_.Mono() - lastSent < t_.unchangedEvery) {
      if (!pause(interval - (clock_.Mono() - passStart))) break;
      continue;
    }

    const base::Duration encodeStart = clock_.Mono();
    auto out = enc->Encode(frame, key);
    const base::Duration encodeTime = clock_.Mono() - encodeStart;
    if (!out) {
      print(fmt::format("Encoderfout: {}\n", out.error().Text()));
      dropEncoder();
      continue;
    }
    if (!out->data.empty()) {
      // A sample lasts from the previous encode start to this one: starts at 100 ms and 133 ms
      // give 33 ms. The first sample lasts one interval.
      const base::Duration duration = sentAny ? encodeStart - lastEncodeStart : interval;
      (void)track_->WriteSample(out->data, duration);
      countFrame(encodeTime);
      lastSent = clock_.Mono();
      lastEncodeStart = encodeStart;
      sentAny = true;
    }
    // Sleeps for the rest of the interval: after a 10 ms pass at 30 fps, about 23.3 ms.
    if (!pause(interval - (clock_.Mono() - passStart))) break;
  }
  dropEncoder();
  dropCapturer();
}

}  // namespace agent
