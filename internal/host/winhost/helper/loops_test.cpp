#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/winplat/capturer.h"
#include "internal/agent/winplat/platform.h"
#include "internal/agent/winplat/testing/layout.h"
#include "internal/host/winhost/helper/desktop.h"
#include "internal/host/winhost/helper/helper.h"
#include "internal/host/winhost/service/sas.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/system/reg.h"
#include "internal/host/winhost/system/sas_hook.h"
#include "internal/host/winhost/testing/scratch.h"
#include "internal/host/winhost/testing/status_sink.h"

namespace winhost {
namespace {

using namespace std::chrono_literals;
using winplat::testing::ScopedLayout;
using testing::statusSink;

constexpr int64_t kFrame30 = 1'000'000'000 / 30;

// Puts the input desktop back to a normal one that opens.
// The input desktop is the process's: each test starts on "Default" and leaves it so.
struct DesktopGuard {
  DesktopGuard() {
    vdesk::FailOpenDesktop(false);
    vdesk::SwitchInputDesktop("Default");
  }
  ~DesktopGuard() {
    vdesk::FailOpenDesktop(false);
    vdesk::SwitchInputDesktop("Default");
  }
};

// The platform of the loops with counts of what the loop asked of it; an encoder can be made to
// hand out one packet too large for the pipe, and captures and encoder starts can be made to fail.
class countingLoops final : public loopPlatform {
 public:
  explicit countingLoops(loopPlatform& real) : real_(real) {}
  std::atomic<int> nexts{0}, capturers{0}, encoders{0}, encoderCloses{0};
  std::atomic<bool> oversize{false};
  std::atomic<int> failNexts{0}, failEncoders{0};  // how many of the next ones fail

  std::vector<protocol::Monitor> Monitors() override { return real_.Monitors(); }
  base::Result<std::unique_ptr<agent::Capturer>> NewCapturer(int index) override {
    auto c = real_.NewCapturer(index);
    if (!c) return c;
    capturers++;
    return std::unique_ptr<agent::Capturer>(std::make_unique<cap>(*this, std::move(*c)));
  }
  base::Result<std::unique_ptr<agent::Encoder>> NewEncoder(int w, int h, int fps, int kbps) override {
    if (takeFailure(failEncoders)) return base::Fail("geen encoder vrij");
    auto e = real_.NewEncoder(w, h, fps, kbps);
    if (!e) return e;
    encoders++;
    return std::unique_ptr<agent::Encoder>(std::make_unique<enc>(*this, std::move(*e)));
  }
  agent::Injector& Injector() override { return real_.Injector(); }
  agent::InputStats InputStats() override { return real_.InputStats(); }

 private:
  class cap final : public agent::Capturer, public winplat::MethodReporter {
   public:
    cap(countingLoops& o, std::unique_ptr<agent::Capturer> c) : o_(o), c_(std::move(c)) {}
    void Close() override { c_->Close(); }
    base::Result<Next_> Next(std::chrono::milliseconds t) override {
      o_.nexts++;
      if (takeFailure(o_.failNexts)) return base::Fail("beeld kwijt");
      return c_->Next(t);
    }
    std::string_view Method() const override { return dynamic_cast<winplat::MethodReporter&>(*c_).Method(); }

   private:
    countingLoops& o_;
    std::unique_ptr<agent::Capturer> c_;
  };
  class enc final : public agent::Encoder {
   public:
    enc(countingLoops& o, std::unique_ptr<agent::Encoder> e) : o_(o), e_(std::move(e)) {}
    void Close() override {
      if (!closed_) o_.encoderCloses++;
      closed_ = true;
      e_->Close();
    }
    base::Result<Encoded> Encode(const agent::Frame& f, bool key) override {
      auto out = e_->Encode(f, key);
      if (out && o_.oversize.exchange(false)) out->data.resize(ipc::kMaxPayload);
      return out;
    }
    base::Status SetRate(int fps, int kbps) override { return e_->SetRate(fps, kbps); }

   private:
    countingLoops& o_;
    std::unique_ptr<agent::Encoder> e_;
    bool closed_ = false;
  };
  static bool takeFailure(std::atomic<int>& n) {
    int left = n.load();
    while (left > 0 && !n.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }
  loopPlatform& real_;
};

// Waits (real time, generously) for cond.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Fake time that counts the waits that ended, so a test knows when the loop took a step.
class steppedClock final : public base::Clock {
 public:
  base::Time Now() const override { return fake_.Now(); }
  base::Duration Mono() const override { return fake_.Mono(); }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st,
               base::Duration d, const std::function<bool()>& pred) const override {
    bool r = fake_.WaitFor(lk, cv, st, d, pred);
    done_++;
    return r;
  }
  int Waiters() const { return fake_.Waiters(); }
  int Done() const { return done_; }
  void Advance(base::Duration d) { fake_.Advance(d); }

 private:
  base::FakeClock fake_;
  mutable std::atomic<int> done_{0};
};

// Moves fake time on in steps, each once the loop waits on the clock and until it took the step
// (or, for a wait longer than the step, a moment).
void drive(steppedClock& clock, base::Duration total, base::Duration step,
           const std::function<bool()>& until = nullptr) {
  base::Duration end = clock.Mono() + total;
  while (clock.Mono() < end) {
    if (until && until()) return;
    // After its last step the loop may wait on something else than the clock.
    ASSERT_TRUE(eventually([&] { return (until && until()) || clock.Waiters() > 0; }));
    if (until && until()) return;
    int done = clock.Done();
    clock.Advance(step);
    eventually([&] { return clock.Done() > done; }, 200ms);
  }
}

ipc::Command Video(std::string op, int fps = 30) {
  ipc::Command c;
  c.Op = std::move(op);
  if (c.Op == "video_start" || c.Op == "video_set") {
    c.FPS = fps;
    c.Kbps = 1000;
  }
  return c;
}

struct CaptureRun {
  std::unique_ptr<winplat::Platform> plat = winplat::New();
  std::unique_ptr<loopPlatform> real = loopsOn(*plat);
  countingLoops loops{*real};
  hostcore::VideoState video;
  statusSink sink;
  const base::Clock* clock;
  std::jthread th;

  explicit CaptureRun(const base::Clock& c) : clock(&c) {
    th = std::jthread([this](std::stop_token st) {
      auto r = captureLoop(
          st, loops, video, [this](ipc::Status s) { return sink.sendStatus(s); },
          [this](const ipc::Video& v) { return sink.sendVideo(v); }, *clock);
      EXPECT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrCancelled));
    });
  }
  size_t videos() { return sink.videos().size(); }
  size_t statuses() { return sink.statuses().size(); }
};

TEST(CaptureLoop, ReportsAndPacketsOfAStillScreen) {
  ScopedLayout layout("640x480@0,0:primary");
  DesktopGuard guard;
  steppedClock clock;
  CaptureRun run(clock);
  // What the injector hands the system is counted in the report.
  const agent::InputStats injected = run.plat->InputStats();
  run.plat->Injector()->SetMonitor(0);
  for (int i = 0; i < 3; i++) run.plat->Injector()->MouseMove(1000 * i, 1000);

  // The first report as soon as the desktop is known, with the screens; the next one 5 s later.
  drive(clock, 1s, 100ms, [&] { return run.statuses() > 0; });
  ASSERT_TRUE(run.sink.waitStatuses(1));
  ipc::Status first = run.sink.statuses()[0];
  EXPECT_EQ(first.Desktop, "Default");
  EXPECT_EQ(first.Note, "gewisseld naar Default");
  EXPECT_EQ(first.Method, "DXGI");
  EXPECT_EQ(first.W, 640);
  EXPECT_EQ(first.H, 480);
  EXPECT_GE(first.Frames, 1);
  EXPECT_EQ(first.Errors, 0);
  ASSERT_EQ(first.Monitors.size(), 1u);
  ASSERT_TRUE(first.Input);
  EXPECT_EQ(first.Input->Sent, injected.Sent + 3);
  EXPECT_EQ(first.Input->W, 640);
  EXPECT_EQ(first.Input->H, 480);
  drive(clock, 4500ms, 500ms);
  EXPECT_EQ(run.statuses(), 1u);
  drive(clock, 1s, 100ms, [&] { return run.statuses() > 1; });
  ASSERT_TRUE(run.sink.waitStatuses(2));
  EXPECT_TRUE(run.sink.statuses()[1].Note.empty());
  EXPECT_EQ(run.videos(), 0u);  // video is off

  // Switched on by a set while off; the first packet is a key frame lasting one interval.
  run.video.Apply(Video("video_set"));
  drive(clock, 2s, 33ms, [&] { return run.videos() > 0; });
  ASSERT_TRUE(run.sink.waitVideos(1));
  EXPECT_TRUE(run.sink.videos()[0].Key);
  EXPECT_EQ(run.sink.videos()[0].Dur, kFrame30);

  // A still screen: one packet a second, each lasting about a second.
  drive(clock, 2600ms, 100ms);
  auto v = run.sink.videos();
  ASSERT_GE(v.size(), 3u);
  EXPECT_LE(v.size(), 4u);
  for (size_t i = 1; i < v.size(); i++) {
    EXPECT_GE(v[i].Dur, 1'000'000'000);
    EXPECT_LE(v[i].Dur, 1'500'000'000);
    EXPECT_FALSE(v[i].Key);
  }

  // No desktop for 12 s: failures in the reports, then a packet that lasts at most 10 s.
  vdesk::FailOpenDesktop(true);
  size_t before = v.size();
  drive(clock, 12s, 500ms);
  vdesk::FailOpenDesktop(false);
  drive(clock, 3s, 500ms, [&] { return run.videos() > before; });
  ASSERT_TRUE(run.sink.waitVideos(before + 1));
  EXPECT_EQ(run.sink.videos()[before].Dur, 10'000'000'000);
  bool failed = false;
  for (const auto& s : run.sink.statuses()) {
    if (s.Errors > 0 && s.Note == "bureaublad: OpenInputDesktop: Toegang geweigerd.") failed = true;
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(run.sink.bad(), 0);
}

TEST(CaptureLoop, SwitchesAndNewSizesStartWithKeyFrames) {
  ScopedLayout layout("640x480@0,0:primary");
  DesktopGuard guard;
  steppedClock clock;
  CaptureRun run(clock);
  run.video.Apply(Video("video_start"));
  drive(clock, 2s, 33ms, [&] { return run.videos() > 0; });
  size_t n = run.videos();

  // A secure desktop whose name takes 192 bytes: the report still passes the service's checks.
  std::string euros;
  for (int i = 0; i < 64; i++) euros += "€";
  vdesk::SwitchInputDesktop(euros);
  drive(clock, 2s, 100ms, [&] { return run.videos() > n; });
  ASSERT_TRUE(run.sink.waitVideos(n + 1));
  EXPECT_TRUE(run.sink.videos()[n].Key);
  size_t reports = run.statuses();
  drive(clock, 6s, 500ms, [&] { return run.statuses() > reports; });
  ASSERT_TRUE(run.sink.waitStatuses(reports + 1));
  ipc::Status r = run.sink.statuses()[reports];
  EXPECT_EQ(r.Desktop, euros.substr(0, 63));
  EXPECT_EQ(r.Note, "gewisseld naar " + euros.substr(0, 183));
  EXPECT_EQ(run.sink.bad(), 0);

  // A new screen size: a new encoder and a key frame at the first picture of that size.
  n = run.videos();
  vdesk::SwitchInputDesktop("Default");
  drive(clock, 2s, 100ms, [&] { return run.videos() > n; });  // the key frame of the switch
  n = run.videos();
  int encoders = run.loops.encoders;
  setenv("BRINDLEMARK_VDESK_MONITORS", "800x600@0,0:primary", 1);
  vdesk::GetVirtualScreen();  // the desktop is rebuilt as when a screen changes
  drive(clock, 3s, 100ms, [&] { return run.loops.encoders > encoders && run.videos() > n; });
  ASSERT_TRUE(run.sink.waitVideos(n + 1));
  EXPECT_EQ(run.loops.encoders, encoders + 1);
  EXPECT_TRUE(run.sink.videos().back().Key);

  // A stop closes the encoder within a pass; a new start opens one, first packet one interval long.
  run.video.Apply(Video("video_stop"));
  drive(clock, 200ms, 100ms);
  EXPECT_EQ(run.loops.encoderCloses, run.loops.encoders);
  n = run.videos();
  run.video.Apply(Video("video_start", 10));
  drive(clock, 2s, 100ms, [&] { return run.videos() > n; });
  ASSERT_TRUE(run.sink.waitVideos(n + 1));
  EXPECT_TRUE(run.sink.videos()[n].Key);
  EXPECT_EQ(run.sink.videos()[n].Dur, 100'000'000);
  EXPECT_EQ(run.loops.encoders, encoders + 2);
}

// A start while video is off is taken up at once, not after the rest of the video-off pass: with the
// clock standing still, the loop makes its encoder and sends the key frame.
TEST(CaptureLoop, AStartEndsTheVideoOffWait) {
  ScopedLayout layout("640x480@0,0:primary");
  DesktopGuard guard;
  steppedClock clock;
  CaptureRun run(clock);
  ASSERT_TRUE(eventually([&] { return run.loops.nexts > 0 && clock.Waiters() > 0; }));
  run.video.Apply(Video("video_start"));
  ASSERT_TRUE(run.sink.waitFor([](const auto&, const auto& v) { return !v.empty(); }, 5s));
  EXPECT_TRUE(run.sink.videos()[0].Key);
  EXPECT_EQ(run.loops.encoders, 1);
}

// A packet too large for the pipe is a failed encode, not the end of the helper; the next one is a
// key frame.
TEST(CaptureLoop, OversizePacketIsAnEncoderFailure) {
  ScopedLayout layout("640x480@0,0:primary");
  DesktopGuard guard;
  steppedClock clock;
  CaptureRun run(clock);
  run.loops.oversize = true;
  run.video.Apply(Video("video_start"));
  drive(clock, 3s, 33ms, [&] { return run.videos() > 0; });
  ASSERT_TRUE(run.sink.waitVideos(1));
  EXPECT_TRUE(run.sink.videos()[0].Key);
  auto failed = [&] {
    for (const auto& s : run.sink.statuses()) {
      if (s.Errors > 0) return std::optional<ipc::Status>(s);
    }
    return std::optional<ipc::Status>();
  };
  drive(clock, 6s, 500ms, [&] { return failed().has_value(); });
  ASSERT_TRUE(failed());
  EXPECT_EQ(failed()->Errors, 1);
  EXPECT_EQ(failed()->Note, "encoder: bericht te groot");
}

// A failed capture is counted without a note and retried with a new capturer; an encoder that cannot
// be made is counted with a note; the picture then starts with a key frame.
TEST(CaptureLoop, FailedCapturesAndEncodersAreCountedAndRetried) {
  ScopedLayout layout("640x480@0,0:primary");
  DesktopGuard guard;
  steppedClock clock;
  CaptureRun run(clock);
  drive(clock, 1s, 100ms, [&] { return run.statuses() > 0; });  // the first report: nothing failed yet
  ASSERT_TRUE(run.sink.waitStatuses(1));
  run.loops.failNexts = 2;
  run.loops.failEncoders = 1;
  const int capturers = run.loops.capturers;
  run.video.Apply(Video("video_start"));
  drive(clock, 3s, 100ms, [&] { return run.videos() > 0; });
  ASSERT_TRUE(run.sink.waitVideos(1));
  EXPECT_TRUE(run.sink.videos()[0].Key);
  EXPECT_EQ(run.loops.capturers, capturers + 2);
  drive(clock, 6s, 500ms, [&] { return run.statuses() > 1; });
  ASSERT_TRUE(run.sink.waitStatuses(2));
  ipc::Status r = run.sink.statuses()[1];
  EXPECT_EQ(r.Errors, 3);
  EXPECT_EQ(r.Note, "encoder: geen encoder vrij");
  EXPECT_EQ(run.sink.bad(), 0);
}

// Screen copies return at once; every pass still takes its frame interval.
TEST(CaptureLoop, ScreenCopiesArePacedToTheInterval) {
  ScopedLayout layout("320x240@0,0:primary:gdi");
  DesktopGuard guard;
  CaptureRun run(base::SystemClock());
  // A busy machine only makes the copies fewer: at most one an interval of the time that really passed.
  auto atMostOneAnInterval = [&](int before, std::chrono::steady_clock::time_point since) {
    const int copies = run.loops.nexts - before;
    const auto passed = std::chrono::steady_clock::now() - since;
    return copies <= static_cast<int>(passed / 100ms) + 2;
  };
  ASSERT_TRUE(eventually([&] { return run.loops.nexts > 0; }));
  int before = run.loops.nexts;
  auto since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(atMostOneAnInterval(before, since)) << run.loops.nexts - before;  // with video off
  run.video.Apply(Video("video_start", 10));
  ASSERT_TRUE(run.sink.waitVideos(1));
  before = run.loops.nexts;
  since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(atMostOneAnInterval(before, since)) << run.loops.nexts - before;  // at 10 pictures a second
}

struct InputRun {
  std::unique_ptr<winplat::Platform> plat = winplat::New();
  std::unique_ptr<loopPlatform> loops = loopsOn(*plat);
  inputQueues q;
  statusSink sink;
  steppedClock clock;
  std::jthread th;
  InputRun() {
    th = std::jthread([this](std::stop_token st) {
      inputLoop(st, *loops, q, [this](ipc::Status s) { return sink.sendStatus(s); }, clock);
    });
  }
};

TEST(InputLoop, TestMoveGoesOverThePrimaryScreen) {
  ScopedLayout layout("800x600@0,0;800x600@800,0:primary");
  DesktopGuard guard;
  InputRun run;
  run.q.pushMove();
  drive(run.clock, 5s, 50ms, [&] { return !run.sink.statuses().empty(); });
  ASSERT_TRUE(run.sink.waitStatuses(1));
  ipc::Status s = run.sink.statuses()[0];
  EXPECT_EQ(s.Desktop, "Default");
  EXPECT_EQ(s.Note, "beweeg uitgevoerd op Default (40 stappen)");
  EXPECT_EQ(s.Errors, 0);
  // The last step: nine tenths up the square's left side, on the second screen.
  vdesk::Point p = vdesk::PointerPos();
  EXPECT_NEAR(p.x, 800 + 28768 * 799 / 65535, 2);
  EXPECT_NEAR(p.y, 29568 * 599 / 65535, 2);
}

// Keys, the wheel and the screen for pointer coordinates reach the desktop as injected input.
TEST(InputLoop, KeysWheelAndScreenAreInjected) {
  ScopedLayout layout("800x600@0,0:primary;800x600@800,0");
  DesktopGuard guard;
  InputRun run;
  auto cmd = [](std::string op, auto set) {
    ipc::Command c;
    c.Op = std::move(op);
    set(c);
    return c;
  };
  auto injected = [](uint32_t flags) {
    return eventually([&] {
      auto in = vdesk::LastInjected();
      return in.size() == 1 && in[0].flags == flags;
    });
  };
  run.q.pushInput(cmd("key", [](ipc::Command& c) { c.SC = 0x1E, c.Ext = true, c.D = false; }));
  ASSERT_TRUE(injected(vdesk::kKeyScanCode | vdesk::kKeyExtended | vdesk::kKeyUp));
  EXPECT_EQ(vdesk::LastInjected()[0].scan, 0x1E);
  run.q.pushInput(cmd("mw", [](ipc::Command& c) { c.DY = -120; }));
  ASSERT_TRUE(injected(vdesk::kMouseWheel));
  EXPECT_EQ(vdesk::LastInjected()[0].mouseData, 120u);
  run.q.pushInput(cmd("mon", [](ipc::Command& c) { c.Mon = 1; }));
  run.q.pushInput(cmd("mm", [](ipc::Command& c) { c.X = 0, c.Y = 65535; }));
  ASSERT_TRUE(eventually([] { return vdesk::PointerPos().x == 800 && vdesk::PointerPos().y == 599; }))
      << vdesk::PointerPos().x << "," << vdesk::PointerPos().y;
}

TEST(InputLoop, WithoutADesktopInputIsDroppedButCtrlAltDelGoesOut) {
  ScopedLayout layout("800x600@0,0:primary");
  DesktopGuard guard;
  testing::ScratchDirs scratch;
  ::mkdir(LogDir().c_str(), 0700);
  ASSERT_TRUE(reg::CreateKey("HKEY_LOCAL_MACHINE", kSASPolicyKey));
  ASSERT_TRUE(reg::SetValue("HKEY_LOCAL_MACHINE", kSASPolicyKey, kSASPolicyValue,
                            reg::Value{.type = reg::Type::DWord, .num = 1, .str = ""}));
  SetSASHook(nullptr);
  vdesk::FailOpenDesktop(true);
  InputRun run;
  vdesk::Point before = vdesk::PointerPos();
  run.q.pushMove();
  ASSERT_TRUE(run.sink.waitStatuses(1));
  ipc::Command mm;
  mm.Op = "mm";
  mm.X = 100;
  run.q.pushInput(mm);
  ipc::Command sas;
  sas.Op = "sas";
  int calls = SASCalls();
  run.q.pushInput(sas);
  ASSERT_TRUE(run.sink.waitStatuses(2));
  auto s = run.sink.statuses();
  EXPECT_EQ(s[0].Errors, 1);
  EXPECT_EQ(s[0].Note, "beweeg: OpenInputDesktop: Toegang geweigerd.");
  EXPECT_EQ(s[1].Note, "Ctrl+Alt+Del verstuurd");
  EXPECT_EQ(SASCalls(), calls + 1);
  EXPECT_EQ(vdesk::PointerPos().x, before.x);  // the move found no desktop
}

TEST(Desktop, FollowerReportsSwitchesAndErrors) {
  DesktopGuard guard;
  deskFollower f;
  auto a = f.follow();
  EXPECT_TRUE(a.err);
  EXPECT_TRUE(a.switched);
  EXPECT_EQ(a.name, "Default");
  EXPECT_FALSE(f.follow().switched);
  EXPECT_TRUE(onDefaultDesktop());

  vdesk::SwitchInputDesktop("Winlogon");
  EXPECT_FALSE(vdesk::ThreadOnInputDesktop());
  EXPECT_FALSE(onDefaultDesktop());
  auto b = f.follow();
  EXPECT_TRUE(b.switched);
  EXPECT_EQ(b.name, "Winlogon");
  EXPECT_TRUE(vdesk::ThreadOnInputDesktop());

  vdesk::FailOpenDesktop(true);
  auto c = f.follow();
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.name, "Winlogon");  // the name followed so far
  EXPECT_EQ(c.err.error().Text(), "OpenInputDesktop: Toegang geweigerd.");

  EXPECT_EQ(errOr(0, "SetThreadDesktop").Text(), "SetThreadDesktop mislukt");
  vdesk::FailOpenDesktop(false);
  vdesk::SwitchInputDesktop("Default");
  EXPECT_TRUE(f.follow().switched);
}

}  // namespace
}  // namespace winhost
