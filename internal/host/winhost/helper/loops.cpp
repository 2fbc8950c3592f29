// The helper's capture and input loops. Each runs on a thread of its own that follows the input
// desktop, since capture and injection work only on the desktop that receives input.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/agent/winplat/capturer.h"
#include "internal/host/winhost/helper/desktop.h"
#include "internal/host/winhost/helper/helper.h"
#include "internal/host/winhost/service/sas.h"

namespace winhost {

bool inputQueues::pushInput(ipc::Command c) {
  {
    std::lock_guard lk(mu_);
    if (input_.size() >= kInputQueueSize) return false;
    input_.push_back(std::move(c));
  }
  cv_.notify_all();
  return true;
}

bool inputQueues::pushMove() {
  {
    std::lock_guard lk(mu_);
    if (move_) return false;
    move_ = true;
  }
  cv_.notify_all();
  return true;
}

std::optional<inputQueues::Item> inputQueues::wait(std::stop_token st) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, st, [&] { return move_ || !input_.empty(); });
  if (st.stop_requested()) return std::nullopt;
  if (move_) {
    move_ = false;
    return Item{true, {}};
  }
  Item it{false, std::move(input_.front())};
  input_.pop_front();
  return it;
}

size_t inputQueues::pendingInput() {
  std::lock_guard lk(mu_);
  return input_.size();
}

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr base::Duration kReportEvery = 5s;
constexpr base::Duration kVideoOffInterval = 100ms;
constexpr base::Duration kStillPacketEvery = 1s;
constexpr base::Duration kMaxPacketDuration = 10s;
constexpr base::Duration kFailPause = 500ms;
constexpr base::Duration kCaptureFailPause = 100ms;

int primaryIndex(const std::vector<protocol::Monitor>& mons) {
  for (const auto& m : mons) {
    if (m.primary) return m.i;
  }
  return 0;
}

// Everything the capture loop keeps from pass to pass.
struct captureState {
  ipc::Status status;
  base::Duration lastReport{0};
  // The first report goes out as soon as the desktop is known: until then the service knows no
  // screens, and a console that connects meanwhile would be given a made-up screen list.
  bool reported = false;
  std::unique_ptr<agent::Capturer> cap;
  int capMon = 0;
  int capW = 0, capH = 0;  // the size of the capturer's last picture; 0 before its first
  std::unique_ptr<agent::Encoder> enc;
  int encW = 0, encH = 0;
  int fps = 0, kbps = 0;  // the rate the encoder runs at
  std::optional<base::Duration> lastPacket;
  bool keyNext = false;  // a packet was lost: the next pass starts with a key frame

  void closeEncoder() {
    if (enc) enc->Close();
    enc.reset();
  }
  void closeCapturer() {
    if (cap) cap->Close();
    cap.reset();
    capW = capH = 0;
  }
  ~captureState() {
    closeEncoder();
    closeCapturer();
  }
};

}  // namespace

base::Status captureLoop(std::stop_token st, loopPlatform& p, hostcore::VideoState& video,
                         const statusSender& sendStatus, const videoSender& sendVideo, const base::Clock& clock) {
  deskFollower follower;
  captureState s;
  s.lastReport = clock.Mono();
  // Every pass takes at least its frame interval, also when a capture returns at once.
  auto pace = [&](base::Duration start, base::Duration interval) {
    base::Duration left = interval - (clock.Mono() - start);
    if (left > base::Duration::zero()) clock.Sleep(left, st);
  };
  auto fail = [&](std::string note, base::Duration pause) {
    s.status.Errors++;
    if (!note.empty()) s.status.Note = cutUTF8(note, kMaxNote);
    clock.Sleep(pause, st);
  };
  // A new encoder for pictures of w x h at the snapshot's rate; false (counted, noted, paused) when it fails.
  auto openEncoder = [&](int w, int h, const hostcore::VideoState::Snap& snap) {
    s.closeEncoder();
    auto e = p.NewEncoder(w, h, snap.fps, snap.kbps);
    if (!e) {
      fail(noteOf("encoder: ", e.error()), kFailPause);
      return false;
    }
    s.enc = std::move(*e);
    s.encW = w;
    s.encH = h;
    s.fps = snap.fps;
    s.kbps = snap.kbps;
    return true;
  };
  for (;;) {
    if (st.stop_requested()) return std::unexpected(ErrCancelled);

    if ((!s.reported && !s.status.Desktop.empty()) || clock.Mono() - s.lastReport >= kReportEvery) {
      s.status.Monitors = p.Monitors();
      const agent::InputStats in = p.InputStats();
      s.status.Input = ipc::InputCounts{.Sent = in.Sent, .Failed = in.Failed, .Err = in.LastErr, .W = in.MonW, .H = in.MonH};
      if (auto r = sendStatus(s.status); !r) return r;
      s.reported = true;
      ipc::Status next;
      next.Desktop = s.status.Desktop;
      next.Method = s.status.Method;
      next.W = s.status.W;
      next.H = s.status.H;
      s.status = std::move(next);
      s.lastReport = clock.Mono();
    }

    hostcore::VideoState::Snap snap = video.Snapshot();
    bool key = snap.key || s.keyNext;
    s.keyNext = false;
    int target = snap.mon;
    if (!snap.on) {
      s.closeEncoder();
      target = primaryIndex(p.Monitors());
      s.lastPacket.reset();
    }

    deskFollower::Followed f = follower.follow();
    if (!f.err) {
      fail(noteOf("bureaublad: ", f.err.error()), kFailPause);
      continue;
    }
    s.status.Desktop = cutUTF8(f.name, kMaxDesktopName);

    if (f.switched || (s.cap && s.capMon != target)) {
      s.closeCapturer();
      if (f.switched) s.status.Note = cutUTF8("gewisseld naar " + f.name, kMaxNote);
      key = true;
    }

    if (!s.cap) {
      auto c = p.NewCapturer(target);
      if (!c) {
        fail(noteOf("opname: ", c.error()), kFailPause);
        continue;
      }
      s.cap = std::move(*c);
      if (auto* m = dynamic_cast<winplat::MethodReporter*>(s.cap.get())) s.status.Method = std::string(m->Method());
      s.capMon = target;
    }

    base::Duration interval = snap.on && snap.fps > 0 ? base::Duration(1'000'000'000 / snap.fps) : kVideoOffInterval;
    // Video just switched on over the capturer kept while it was off: the size of its pictures is known,
    // so the encoder is made before the capture rather than after it.
    if (snap.on && s.capW > 0 && (!s.enc || s.capW != s.encW || s.capH != s.encH)) {
      if (!openEncoder(s.capW, s.capH, snap)) continue;
      key = true;
    }
    base::Duration start = clock.Mono();

    // While video is on, the capture call doubles as the pacing wait, except in a pass that sends a key
    // frame: that one takes the picture there is. With video off the capturer is asked at once and the
    // pass then waits out its interval, or less when a command changes the video state.
    auto next = s.cap->Next(snap.on && !key ? duration_cast<milliseconds>(interval) : milliseconds(0));
    if (!next) {
      s.closeCapturer();
      fail("", kCaptureFailPause);
      continue;
    }
    const agent::Frame& frame = *next->frame;
    if (next->isNew) s.status.Frames++;
    s.status.W = frame.W;
    s.status.H = frame.H;
    s.capW = frame.W;
    s.capH = frame.H;

    if (!snap.on) {
      video.WaitChange(snap, std::max(base::Duration::zero(), interval - (clock.Mono() - start)), clock, st);
      continue;
    }

    if (!s.enc || frame.W != s.encW || frame.H != s.encH) {
      if (!openEncoder(frame.W, frame.H, snap)) continue;
      key = true;
    }
    if (snap.fps != s.fps || snap.kbps != s.kbps) {
      (void)s.enc->SetRate(snap.fps, snap.kbps);
      s.fps = snap.fps;
      s.kbps = snap.kbps;
    }

    base::Duration now = clock.Mono();
    if (!next->isNew && !key && s.lastPacket && now - *s.lastPacket < kStillPacketEvery) {
      pace(start, interval);
      continue;
    }

    auto out = s.enc->Encode(frame, key);
    if (!out) {
      s.status.Errors++;
      s.closeEncoder();
      pace(start, interval);
      continue;
    }
    if (!out->data.empty()) {
      if (out->data.size() + 9 > ipc::kMaxPayload) {
        // Too large for one frame on the pipe: counted as a failed encode, and the picture that
        // follows must not depend on it.
        s.status.Errors++;
        s.status.Note = noteOf("encoder: ", base::Error("bericht te groot"));
        s.keyNext = true;
      } else {
        base::Duration dur = s.lastPacket ? now - *s.lastPacket : interval;
        dur = std::min(dur, kMaxPacketDuration);
        if (auto r = sendVideo(ipc::Video{dur.count(), out->key, std::move(out->data)}); !r) return r;
        s.lastPacket = now;
      }
    }
    pace(start, interval);
  }
}

namespace {

// The pointer test move: a square of 8000 units around the centre of the primary screen, each side
// in ten steps 50 ms apart.
void testMove(std::stop_token st, loopPlatform& p, deskFollower& follower, const statusSender& sendStatus,
              const base::Clock& clock) {
  deskFollower::Followed f = follower.follow();
  if (!f.err) {
    ipc::Status s;
    s.Desktop = cutUTF8(f.name, kMaxDesktopName);
    s.Errors = 1;
    s.Note = noteOf("beweeg: ", f.err.error());
    (void)sendStatus(std::move(s));
    return;
  }
  agent::Injector& inj = p.Injector();
  inj.SetMonitor(primaryIndex(p.Monitors()));
  static constexpr int kCorners[5][2] = {
      {28768, 28768}, {36768, 28768}, {36768, 36768}, {28768, 36768}, {28768, 28768}};
  int steps = 0;
  for (int side = 0; side < 4; side++) {
    for (int j = 0; j < 10; j++) {
      int x = kCorners[side][0] + (kCorners[side + 1][0] - kCorners[side][0]) * j / 10;
      int y = kCorners[side][1] + (kCorners[side + 1][1] - kCorners[side][1]) * j / 10;
      inj.MouseMove(x, y);
      steps++;
      clock.Sleep(50ms, st);
    }
  }
  ipc::Status s;
  s.Desktop = cutUTF8(f.name, kMaxDesktopName);
  s.Note = cutUTF8(fmt::format("beweeg uitgevoerd op {} ({} stappen)", f.name, steps), kMaxNote);
  (void)sendStatus(std::move(s));
}

}  // namespace

void inputLoop(std::stop_token st, loopPlatform& p, inputQueues& q, const statusSender& sendStatus,
               const base::Clock& clock) {
  deskFollower follower;
  while (auto item = q.wait(st)) {
    if (item->move) {
      testMove(st, p, follower, sendStatus, clock);
      continue;
    }
    const ipc::Command& c = item->cmd;
    if (c.Op == "sas") {
      ipc::Status s;
      if (auto r = sendSAS(); r) s.Note = "Ctrl+Alt+Del verstuurd";
      else s.Note = noteOf("Ctrl+Alt+Del niet verstuurd: ", r.error());
      (void)sendStatus(std::move(s));
      continue;
    }
    if (!follower.follow().err) continue;  // no desktop to inject into: dropped
    agent::Injector& inj = p.Injector();
    if (c.Op == "mb") {
      inj.MouseButton(c.B.empty() ? 'l' : static_cast<uint8_t>(c.B[0]), c.D);
    } else if (c.Op == "mm") {
      inj.MouseMove(static_cast<int>(c.X), static_cast<int>(c.Y));
    } else if (c.Op == "mw") {
      inj.Wheel(static_cast<int>(c.DX), static_cast<int>(c.DY));
    } else if (c.Op == "key") {
      inj.Key(c.SC, c.Ext, c.D);
    } else if (c.Op == "mon") {
      inj.SetMonitor(static_cast<int>(c.Mon));
    } else if (c.Op == "txt") {
      if (c.U && !c.U->empty()) inj.Unicode(*c.U);
    }
  }
}

}  // namespace winhost
