#include "internal/host/hostcore/platform.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/channels/block_state.h"
#include "internal/agent/channels/clip_gate.h"
#include "internal/protocol/json.h"

namespace hostcore {
namespace {

using namespace std::chrono_literals;

// A helper that keeps every command and clipboard item it is sent.
class FakeHelper final : public Helper, public ClipHelper {
 public:
  base::Status Send(const ipc::Command& cmd) override {
    std::lock_guard lk(mu_);
    cmds_.push_back(cmd);
    return {};
  }
  base::Status SendClip(const ipc::Clip& clip) override {
    std::lock_guard lk(mu_);
    clips_.push_back(clip);
    return {};
  }
  std::vector<ipc::Command> Commands() const {
    std::lock_guard lk(mu_);
    return cmds_;
  }
  std::vector<std::string> Ops() const {
    std::vector<std::string> out;
    for (const auto& c : Commands()) out.push_back(c.Op);
    return out;
  }
  int Count(std::string_view op) const {
    int n = 0;
    for (const auto& c : Commands()) n += c.Op == op;
    return n;
  }
  std::vector<ipc::Clip> Clips() const {
    std::lock_guard lk(mu_);
    return clips_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ipc::Command> cmds_;
  std::vector<ipc::Clip> clips_;
};

// A helper without the clipboard operation.
class PlainHelper final : public Helper {
 public:
  base::Status Send(const ipc::Command&) override { return {}; }
};

PlatformConfig Everything() {
  PlatformConfig c;
  c.SAS = c.Clip = c.Chat = c.Draw = c.Block = c.Privacy = c.AllMonitors = true;
  return c;
}

ipc::Video Frame(uint8_t tag, bool key = false) { return ipc::Video{.Dur = 33'000'000, .Key = key, .Data = {tag}}; }

std::vector<uint8_t> Drain(Platform& p) {
  std::vector<uint8_t> out;
  while (auto s = p.NextSample(0ns)) out.push_back(s->data.at(0));
  return out;
}

// Status records with the members a case needs.
template <class F>
ipc::Status St(F set) {
  ipc::Status s;
  set(s);
  return s;
}
ipc::Status Desktop(std::string name, std::vector<protocol::Monitor> mons = {}) {
  return St([&](ipc::Status& s) { s.Desktop = name, s.Monitors = mons; });
}
ipc::Status Chat(std::string line) {
  return St([&](ipc::Status& s) { s.Chat = line; });
}
ipc::Status Unblocked() {
  return St([](ipc::Status& s) { s.Unblocked = true; });
}

ipc::Clip TextClip(std::string_view s) { return {ipc::kClipText, {s.begin(), s.end()}}; }

TEST(Platform, ReplaysRunningStateToANewHelper) {
  Platform p(Everything());
  auto idle = std::make_shared<FakeHelper>();
  p.SetHelper(idle);
  EXPECT_TRUE(idle->Commands().empty());  // no session, nothing to give

  p.StartVideo(2, 30, 1500);
  p.SetVideo(1, 25, 1200);
  p.SessionStarted("Anna", "Acme");
  p.ChatStart("Anna");
  p.Drawer()->DrawClear();  // not replayed
  ASSERT_TRUE(p.BlockInput(true));  // not replayed either

  auto next = std::make_shared<FakeHelper>();
  p.SetHelper(next);
  auto got = next->Commands();
  ASSERT_EQ(next->Ops(), (std::vector<std::string>{"video_start", "clip_on", "bar_show", "chat_start"}));
  ipc::Command video;
  video.Op = "video_start", video.Mon = 1, video.FPS = 25, video.Kbps = 1200;
  EXPECT_EQ(got[0], video);
  EXPECT_EQ(got[2].Text, "Anna van Acme");
  EXPECT_EQ(got[3].Text, "Anna");

  // Once everything has ended, a new helper is given nothing.
  p.StopVideo();
  p.ChatStop();
  p.SessionEnded("klaar");
  auto last = std::make_shared<FakeHelper>();
  p.SetHelper(last);
  EXPECT_EQ(last->Count("video_start") + last->Count("bar_show") + last->Count("chat_start"), 0);
}

// Rounds in which the steps run at the same moment, each on a thread of its own that spins until the
// round is let go (the threads last for all rounds). Before every round `before` runs on this thread,
// after it `after`, which ends the rounds by giving false.
void Race(int rounds, const std::function<void()>& before, const std::vector<std::function<void()>>& steps,
          const std::function<bool(int round)>& after) {
  std::barrier sync(static_cast<std::ptrdiff_t>(steps.size() + 1));
  std::atomic<int> go{-1};
  std::atomic<bool> done{false};
  std::vector<std::jthread> threads;
  for (const auto& step : steps) {
    threads.emplace_back([&, step] {
      for (int round = 0;; round++) {
        sync.arrive_and_wait();
        if (done) return;
        while (go.load() != round) std::this_thread::yield();
        step();
        sync.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < rounds; round++) {
    before();
    sync.arrive_and_wait();
    go = round;
    sync.arrive_and_wait();
    if (!after(round)) break;
  }
  done = true;
  sync.arrive_and_wait();
}

TEST(Platform, AttachRacingChangesGivesEachChangeOnce) {
  std::unique_ptr<Platform> p;
  std::shared_ptr<FakeHelper> h;
  Race(
      200,
      [&] {
        p = std::make_unique<Platform>(Everything());
        p->SetHelper(std::make_shared<FakeHelper>());
        h = std::make_shared<FakeHelper>();
      },
      {[&] { p->SetHelper(h); }, [&] { p->StartVideo(0, 30, 1000); }, [&] { p->SessionStarted("Anna", "Acme"); }},
      [&](int round) {
        EXPECT_EQ(h->Count("video_start"), 1) << "round " << round;
        EXPECT_EQ(h->Count("bar_show"), 1) << "round " << round;
        EXPECT_EQ(h->Count("clip_on"), 1) << "round " << round;
        return !HasFailure();
      });
}

TEST(Platform, FrameIntake) {
  Platform p(Everything());
  auto h = std::make_shared<FakeHelper>();
  p.SetHelper(h);

  p.HelperVideo(Frame(1, true));  // video is off
  EXPECT_TRUE(Drain(p).empty());

  p.StartVideo(0, 30, 1000);
  for (int i = 0; i < 3; i++) p.HelperVideo(Frame(9));
  p.StartVideo(0, 30, 1000);  // the earlier stream's frames go
  EXPECT_TRUE(Drain(p).empty());

  // 32 wait; the 33rd is dropped, and the stream then waits for a key frame, asked for once as the
  // agent takes frames again (the intake itself never writes to the helper).
  for (int i = 0; i < 33; i++) p.HelperVideo(Frame(static_cast<uint8_t>(i), i == 0));
  p.HelperVideo(Frame(100));
  EXPECT_EQ(h->Count("video_key"), 0);
  auto got = Drain(p);
  EXPECT_EQ(h->Count("video_key"), 1);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got.back(), 31);
  p.HelperVideo(Frame(101));  // room again, but no key frame yet
  p.HelperVideo(Frame(102, true));
  p.HelperVideo(Frame(103));
  EXPECT_EQ(Drain(p), (std::vector<uint8_t>{102, 103}));
  EXPECT_EQ(h->Count("video_key"), 1);

  // A sample carries the frame's duration; frames stopped are kept until the next start.
  p.HelperVideo(Frame(104));
  p.StopVideo();
  p.HelperVideo(Frame(105));
  auto s = p.NextSample(0ns);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data, std::vector<uint8_t>{104});
  EXPECT_EQ(s->duration, 33ms);
  EXPECT_FALSE(p.NextSample(0ns));
}

// The helper's capture loop as the relay meets it: a frame every pass, a key frame in the pass after
// a "video_key" reached it, unless that request is lost (a pass that failed).
class KeyHelper final : public Helper {
 public:
  base::Status Send(const ipc::Command& cmd) override {
    if (cmd.Op != "video_key") return {};
    if (lose > 0) {
      lose--;
    } else {
      keyAsked = true;
    }
    return {};
  }
  ipc::Video Next() {
    uint32_t n = frames++;
    ipc::Video v{.Dur = 33'000'000, .Key = n == 0 || std::exchange(keyAsked, false), .Data = {}};
    v.Data.resize(4);
    std::memcpy(v.Data.data(), &n, 4);
    return v;
  }
  int lose = 0;
  bool keyAsked = false;
  uint32_t frames = 0;
};

// A stalled agent makes the queue drop a frame; after that the picture must come back once the agent
// takes frames again, also when the key frame meets the still full queue or the request is lost.
TEST(Platform, PicturesFlowAgainAfterADrop) {
  enum class How { KeyMeetsFullQueue, RequestLost };
  for (How how : {How::KeyMeetsFullQueue, How::RequestLost}) {
    for (int round = 0; round < 50; round++) {
      SCOPED_TRACE(testing::Message() << (how == How::KeyMeetsFullQueue ? "full queue" : "lost") << ", round "
                                      << round);
      base::FakeClock clock;
      PlatformConfig cfg = Everything();
      cfg.Clock = &clock;
      Platform p(cfg);
      auto h = std::make_shared<KeyHelper>();
      p.SetHelper(h);
      p.StartVideo(0, 30, 1000);
      const auto pass = [&] {
        clock.Advance(33ms);
        p.HelperVideo(h->Next());
      };
      // The agent stalls: 32 frames wait, the rest are dropped.
      for (int i = 0; i < 33 + round % 7; i++) pass();
      const uint32_t dropped = h->frames;
      if (how == How::KeyMeetsFullQueue) {
        p.KeyFrame();  // the console's own request: its key frame finds the queue full
        pass();
      } else {
        h->lose = 1;
      }
      // Pictures taken before the drop don't count; one captured after it must reach the agent.
      clock.Advance(std::chrono::milliseconds(round * 20));
      const base::Duration resumed = clock.Mono();
      std::optional<base::Duration> back;
      while (!back && clock.Mono() - resumed < 5s) {
        while (auto s = p.NextSample(0ns)) {
          uint32_t n;
          std::memcpy(&n, s->data.data(), 4);
          if (n >= dropped && !back) back = clock.Mono() - resumed;
        }
        pass();
      }
      ASSERT_TRUE(back) << "no picture within 5 s";
      EXPECT_LE(*back, 2s);
    }
  }
}

TEST(Platform, StatusIntake) {
  Platform p(Everything());
  p.SetHelper(std::make_shared<FakeHelper>());

  // End requests and bar errors merge into one waiting signal.
  p.HelperStatus(St([](ipc::Status& s) { s.End = true; }));
  p.HelperStatus(St([](ipc::Status& s) { s.BarError = true; }));
  auto ends = p.EndRequests();
  EXPECT_TRUE(ends.TryRecv());
  EXPECT_FALSE(ends.TryRecv());

  // Chat lines: none without a partner; at most eight wait.
  auto chat = p.ChatInput();
  p.HelperStatus(Chat("hallo"));
  EXPECT_FALSE(chat.TryRecv());
  p.ChatStart("Anna");
  for (int i = 0; i < 9; i++) p.HelperStatus(Chat("regel " + std::to_string(i)));
  for (int i = 0; i < 8; i++) EXPECT_EQ(chat.TryRecv(), "regel " + std::to_string(i));
  EXPECT_FALSE(chat.TryRecv());

  // One screen before any report; an empty list or desktop never replaces what was reported.
  ASSERT_EQ(p.Monitors(), (std::vector<protocol::Monitor>{{0, 1920, 1080, true}}));
  std::vector<protocol::Monitor> two = {{0, 1280, 1024, false}, {1, 800, 600, true}};
  p.HelperStatus(Desktop("Winlogon", two));
  p.HelperStatus(Desktop(""));
  EXPECT_EQ(p.Monitors(), two);
}

// The helpers' reports of what they injected add up over the helpers the service has had; only a
// report carries the counters, and the mapping and the last error are the attached helper's.
TEST(Platform, InjectionCountsAddUpOverHelpers) {
  Platform p(Everything());
  EXPECT_EQ(p.InputStats().Sent, 0);
  auto counts = [](int64_t sent, int64_t failed, uint32_t err, int w, int h) {
    return St([=](ipc::Status& s) { s.Input = ipc::InputCounts{.Sent = sent, .Failed = failed, .Err = err, .W = w, .H = h}; });
  };
  auto first = std::make_shared<FakeHelper>();
  p.SetHelper(first);
  p.HelperStatus(counts(10, 1, 5, 1920, 1080));
  p.HelperStatus(counts(30, 2, 5, 1920, 1080));
  p.HelperStatus(Chat("hallo"));            // no counters: nothing changes
  p.HelperStatus(Desktop("Winlogon"));
  p.SetHelper(first);                       // the same helper again
  p.SetHelper(std::make_shared<FakeHelper>());  // a new one counts from its own start
  p.HelperStatus(counts(4, 0, 0, 3840, 1080));
  agent::InputStats st = p.InputStats();
  EXPECT_EQ(st.Sent, 34);
  EXPECT_EQ(st.Failed, 2);
  EXPECT_EQ(st.LastErr, 0u);
  EXPECT_EQ(st.MonW, 3840);
  EXPECT_EQ(st.MonH, 1080);
  p.SetHelper(nullptr);  // detached, then none yet: the totals stay
  p.SetHelper(std::make_shared<FakeHelper>());
  EXPECT_EQ(p.InputStats().Sent, 34);
}

TEST(Platform, ClipboardIntakeFollowsSessionAndDesktop) {
  Platform p(Everything());
  auto cb = p.Clipboard();
  ASSERT_TRUE(cb);
  auto& gate = dynamic_cast<agent::ClipGate&>(*cb);

  p.HelperClip(TextClip("zonder sessie"));
  EXPECT_EQ(cb->Seq(), 0u);

  p.SessionStarted("Anna", "Acme");
  EXPECT_TRUE(gate.ClipAllowed());  // no report yet
  p.HelperClip(TextClip("eerste"));
  EXPECT_EQ(cb->Seq(), 1u);

  struct Case {
    std::string desktop;
    bool open;
  };
  for (const auto& c : std::vector<Case>{{"Winlogon", false}, {"wayland", false}, {"Default", true}}) {
    p.HelperStatus(Desktop(c.desktop));
    uint32_t before = cb->Seq();
    p.HelperClip(TextClip(c.desktop));
    EXPECT_EQ(gate.ClipAllowed(), c.open) << c.desktop;
    EXPECT_EQ(cb->Seq(), before + (c.open ? 1 : 0)) << c.desktop;
  }
  auto item = cb->Read();
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->Data, std::vector<uint8_t>({'D', 'e', 'f', 'a', 'u', 'l', 't'}));

  p.HelperClip({ipc::kClipText, {0xC3}});  // refused by the check
  EXPECT_EQ(cb->Seq(), 2u);

  p.SessionEnded("");
  ASSERT_TRUE(cb->Read());
  EXPECT_FALSE(*cb->Read());
  p.SessionStarted("Anna", "Acme");
  p.HelperClip(TextClip("weer"));
  EXPECT_EQ(cb->Seq(), 3u);  // the count went on
}

TEST(Platform, ClipboardWrite) {
  Platform p(Everything());
  auto cb = p.Clipboard();
  agent::ClipData text{"text/plain", {'a'}, std::nullopt};
  EXPECT_EQ(cb->Write(text).error().Text(), "geen helper met klembord");
  p.SetHelper(std::make_shared<PlainHelper>());
  EXPECT_EQ(cb->Write(text).error().Text(), "geen helper met klembord");

  auto h = std::make_shared<FakeHelper>();
  p.SetHelper(h);
  ASSERT_TRUE(cb->Write(text));
  ASSERT_TRUE(cb->Write({"image/png", {1, 2}, std::nullopt}));
  ASSERT_TRUE(cb->Write({"text/html", {'b'}, std::nullopt}));
  auto clips = h->Clips();
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[0].Kind, ipc::kClipText);
  EXPECT_EQ(clips[1].Kind, ipc::kClipPNG);
  EXPECT_EQ(clips[2].Kind, ipc::kClipText);

  p.HelperStatus(Desktop("Winlogon"));
  EXPECT_EQ(cb->Write(text).error().Text(), "beveiligd bureaublad");
}

// Every command the relay writes passes the helper's own check; one that would not never leaves.
TEST(Platform, EverythingSentPassesTheHelpersCheck) {
  Platform p(Everything());
  auto h = std::make_shared<FakeHelper>();
  p.SetHelper(h);
  auto inj = p.Injector();
  auto& sas = dynamic_cast<agent::SASInjector&>(*inj);
  auto draw = p.Drawer();
  std::vector<uint16_t> units128(128, 'a'), units129(129, 'a');
  int pts[] = {0, 0, 65535, 65535};

  // Valid values: each gives one command.
  inj->SetMonitor(16);
  inj->MouseMove(65535, 0);
  inj->MouseButton('r', true);
  inj->Wheel(-1200, 1200);
  inj->Key(511, true, true);
  inj->Unicode(units128);
  sas.SecureAttention();
  draw->DrawPoint(1, 2, 3);
  draw->DrawLine(pts, 0);
  draw->DrawClear();
  p.StartVideo(16, 60, 20000);
  p.SetVideo(0, 1, 200);
  p.KeyFrame();
  p.StopVideo();
  p.SessionStarted(std::string(64, 'N'), std::string(64, 'O'));
  p.FileNote("bestand.txt ontvangen");
  p.ChatStart("Anna");
  p.ChatShow("hallo\nwereld");
  p.ChatStop();
  ASSERT_TRUE(p.BlockInput(true));
  ASSERT_TRUE(p.BlockInput(false));
  ASSERT_TRUE(p.SetPrivacyScreen(true));
  ASSERT_TRUE(p.SetPrivacyScreen(false));
  p.SessionEnded("");
  size_t valid = h->Commands().size();
  EXPECT_EQ(valid, 26u);

  // Values outside the helper's ranges: nothing is written.
  inj->Unicode({});
  inj->Unicode(units129);
  inj->MouseMove(-1, 5);
  inj->MouseButton('x', true);
  inj->Wheel(1201, 0);
  inj->Key(0, false, true);
  inj->SetMonitor(17);
  draw->DrawPoint(1, 2, 4);
  draw->DrawLine(std::span<const int>(pts, 3), 0);
  p.SetVideo(0, 0, 1000);
  p.StartVideo(0, 30, 199);
  EXPECT_EQ(h->Commands().size(), valid);

  for (const auto& c : h->Commands()) {
    auto json = protocol::EncodeJSON(c);
    ASSERT_TRUE(json) << c.Op;
    auto back = ipc::ParseCommand(std::span(reinterpret_cast<const uint8_t*>(json->data()), json->size()));
    ASSERT_TRUE(back) << *json << ": " << back.error().Text();
    EXPECT_EQ(*back, c) << *json;
  }
}

TEST(Platform, ChatAndNoteFilters) {
  Platform p(Everything());
  auto h = std::make_shared<FakeHelper>();
  p.SetHelper(h);
  p.ChatShow("niemand luistert");  // no partner
  p.ChatStop();                    // nothing to stop, nothing sent
  p.ChatStart(std::string(301, 'a'));
  p.FileNote("geen sessie");
  EXPECT_TRUE(h->Commands().empty());
  EXPECT_TRUE(p.ChatReady());

  p.SessionStarted("Anna", "Acme");
  p.ChatStart("Anna");
  p.ChatShow("met\r\nregeleinde");  // the cleaner would change it
  p.ChatShow("");
  p.FileNote("bidi \u202e");
  p.ChatShow("goed");
  EXPECT_EQ(h->Ops(), (std::vector<std::string>{"clip_on", "bar_show", "chat_start", "chat_show"}));
}

TEST(Platform, BlockingEndsWhenTheHelperCannotKeepIt) {
  Platform p(Everything());
  auto esc = p.BlockEscapes();
  p.SetHelper(std::make_shared<FakeHelper>());

  // The user's Esc.
  ASSERT_TRUE(p.BlockInput(true));
  p.HelperStatus(Unblocked());
  ASSERT_TRUE(esc.TryRecv());
  EXPECT_EQ(p.TakeBlockRelease(), agent::BlockRelease::Escape);

  // The helper could not show the privacy screen or block input: the note comes first, then the
  // release, which nobody pressed.
  struct Failure {
    std::function<base::Status()> ask;
    std::string note;
  };
  for (const auto& f : std::vector<Failure>{{[&] { return p.SetPrivacyScreen(true); }, "privacymodus: geen scherm"},
                                            {[&] { return p.BlockInput(true); }, "blokkeren: invoer blokkeren lukt niet"}}) {
    ASSERT_TRUE(f.ask());
    p.HelperStatus(St([&](ipc::Status& s) { s.Note = f.note; }));
    p.HelperStatus(Desktop("Default"));  // a report in between
    p.HelperStatus(Unblocked());
    ASSERT_TRUE(esc.TryRecv()) << f.note;
    EXPECT_EQ(p.TakeBlockRelease(), agent::BlockRelease::Lost) << f.note;
    EXPECT_EQ(p.TakeBlockRelease(), agent::BlockRelease::Escape) << f.note;
  }
  // A failed switch-off gives the same note without a release: the next Esc is the user's own.
  ASSERT_TRUE(p.BlockInput(false));
  p.HelperStatus(St([](ipc::Status& s) { s.Note = "blokkeren: invoer blokkeren lukt niet"; }));
  ASSERT_TRUE(p.BlockInput(true));
  p.HelperStatus(Unblocked());
  ASSERT_TRUE(esc.TryRecv());
  EXPECT_EQ(p.TakeBlockRelease(), agent::BlockRelease::Escape);

  // A replacement helper blocks nothing: one signal while blocking or privacy was on, none after both were off.
  struct Case {
    bool block, priv;
    bool signal;
  };
  for (const auto& c : std::vector<Case>{{true, false, true}, {false, true, true}, {true, true, true}, {false, false, false}}) {
    ASSERT_TRUE(p.BlockInput(true));
    ASSERT_TRUE(p.SetPrivacyScreen(true));
    ASSERT_TRUE(p.BlockInput(c.block));
    ASSERT_TRUE(p.SetPrivacyScreen(c.priv));
    p.SetHelper(nullptr);
    EXPECT_FALSE(esc.TryRecv());
    p.SetHelper(std::make_shared<FakeHelper>());
    EXPECT_EQ(esc.TryRecv().has_value(), c.signal) << c.block << c.priv;
    if (c.signal) {
      EXPECT_EQ(p.TakeBlockRelease(), agent::BlockRelease::Lost);
    }
    p.SetHelper(std::make_shared<FakeHelper>());  // told once
    EXPECT_FALSE(esc.TryRecv());
  }
}

// A helper that answers each switch-on as a case says, on the caller's thread or later.
class ConfirmingHelper final : public Helper {
 public:
  std::function<void(const ipc::Command&)> onSend;
  base::Status Send(const ipc::Command& cmd) override {
    {
      std::lock_guard lk(mu_);
      ops_.push_back(cmd.Op);
      last_ = cmd;
    }
    cv_.notify_all();
    if (onSend) onSend(cmd);
    return {};
  }
  bool ConfirmsSwitchOn() const override { return true; }
  std::vector<std::string> Ops() const {
    std::lock_guard lk(mu_);
    return ops_;
  }
  ipc::Command Last() const {
    std::lock_guard lk(mu_);
    return last_;
  }
  void WaitFor(std::string_view op) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return std::ranges::find(ops_, op) != ops_.end(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ops_;
  ipc::Command last_;
};

// The helper's answer to a switch-on command.
ipc::Status Ok(const ipc::Command& c) {
  return St([&](ipc::Status& s) { s.Ok = c.Op, s.N = c.N; });
}

// Blocking and the privacy screen count as on only once the helper says they hold: the console must
// not hear "on" while the person at the PC can still type into the desktop.
TEST(Platform, ASwitchOnIsDoneOnlyOnceTheHelperHoldsIt) {
  struct Switch {
    const char* on;
    const char* off;
    std::function<base::Status(Platform&, std::stop_token)> ask;
  };
  const std::vector<Switch> switches{
      {"block_on", "block_off", [](Platform& p, std::stop_token st) { return p.BlockInputOn(st); }},
      {"priv_on", "priv_off", [](Platform& p, std::stop_token st) { return p.PrivacyScreenOn(st); }}};
  struct Case {
    std::string name;
    // On the command's way to the helper (under the platform's operation lock).
    std::function<void(Platform&, const ipc::Command&)> answer;
    bool replace;  // another helper is attached once the command has gone out
    bool done;
    std::vector<std::string> after;  // the commands after the switch-on
  };
  const std::vector<Case> cases{
      {"holds", [](Platform& p, const ipc::Command& c) { p.HelperStatus(Ok(c)); }, false, true, {}},
      {"cannot",
       [](Platform& p, const ipc::Command&) {
         p.HelperStatus(St([](ipc::Status& s) { s.Note = "blokkeren: invoer blokkeren lukt niet"; }));
         p.HelperStatus(Unblocked());
       },
       false,
       false,
       {}},
      {"says nothing", [](Platform&, const ipc::Command&) {}, false, false, {"off"}},
      {"replaced", [](Platform&, const ipc::Command&) {}, true, false, {}},
  };
  for (const auto& sw : switches) {
    for (const auto& c : cases) {
      PlatformConfig cfg = Everything();
      // Only the helper that never answers meets the wait's limit; every other switch-on must end
      // by what happened, however long this machine takes to get there.
      cfg.SwitchOnWait = c.name == "says nothing" ? base::Duration(200ms) : base::Duration(1h);
      Platform p(cfg);
      auto h = std::make_shared<ConfirmingHelper>();
      h->onSend = [&](const ipc::Command& cmd) {
        if (cmd.Op == sw.on) c.answer(p, cmd);
      };
      p.SetHelper(h);
      auto next = std::make_shared<FakeHelper>();
      std::stop_source giveUp;
      std::promise<bool> done;
      auto result = done.get_future();
      std::jthread asker([&] { done.set_value(sw.ask(p, giveUp.get_token()).has_value()); });
      if (c.replace) {
        h->WaitFor(sw.on);
        p.SetHelper(next);
      }
      // Only a hang meets this limit; it is ended then, so that the case still reports what it did.
      if (result.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << sw.on << ", " << c.name << ": the switch-on still waits";
        giveUp.request_stop();
      }
      EXPECT_EQ(result.get(), c.done) << sw.on << ", " << c.name;
      std::vector<std::string> want{sw.on};
      for (const auto& a : c.after) want.push_back(a == "off" ? sw.off : a);
      EXPECT_EQ(h->Ops(), want) << sw.on << ", " << c.name;
      EXPECT_EQ(next->Ops(), std::vector<std::string>{}) << sw.on << ", " << c.name;
    }
  }

  // The answer that comes later, from the helper's status reader: the switch-on is done after it.
  Platform p(Everything());
  auto h = std::make_shared<ConfirmingHelper>();
  p.SetHelper(h);
  std::atomic<bool> answered{false}, answeredFirst{false};
  std::jthread asker([&] {
    EXPECT_TRUE(p.BlockInput(true));
    answeredFirst = answered.load();
  });
  h->WaitFor("block_on");
  answered = true;
  p.HelperStatus(Ok(h->Last()));
  asker.join();
  EXPECT_TRUE(answeredFirst);
}

// An answer that comes after its switch-on gave up (a helper over the wait late) confirms nothing
// else: the next switch-on waits for its own.
TEST(Platform, ALateOkConfirmsOnlyItsOwnSwitchOn) {
  struct Case {
    const char* first;
    const char* next;
    std::vector<std::string> ops;
  };
  const std::vector<Case> cases{
      {"block", "block", {"block_on", "block_off", "block_on", "block_off"}},
      {"block", "priv", {"block_on", "block_off", "priv_on", "priv_off"}},
  };
  auto ask = [](Platform& p, std::string_view what) {
    return what == "block" ? p.BlockInput(true) : p.SetPrivacyScreen(true);
  };
  for (const auto& c : cases) {
    PlatformConfig cfg = Everything();
    cfg.SwitchOnWait = 200ms;  // the first switch-on gives up; so does the next without its own answer
    Platform p(cfg);
    auto h = std::make_shared<ConfirmingHelper>();
    std::vector<ipc::Command> ons;
    h->onSend = [&](const ipc::Command& cmd) {
      if (cmd.Op != "block_on" && cmd.Op != "priv_on") return;
      ons.push_back(cmd);
      if (ons.size() == 2) {
        p.HelperStatus(Ok(ons[0]));  // the first one's answer, late
        p.HelperStatus(St([](ipc::Status& s) { s.Ok = "block_on"; }));  // one that names no command
      }
    };
    p.SetHelper(h);
    EXPECT_FALSE(ask(p, c.first));
    EXPECT_FALSE(ask(p, c.next)) << c.first << ", " << c.next << ": the late answer confirmed the next switch-on";
    EXPECT_EQ(h->Ops(), c.ops) << c.first << ", " << c.next;
  }
}

// The session's end while a switch-on waits for a helper that does not answer: the wait ends with
// the session instead of at its limit, and what the console asked behind it is answered off and not
// carried out.
TEST(Platform, TheSessionsEndEndsASwitchOnsWait) {
  auto p = std::make_shared<Platform>(Everything());  // the service's wait: 15 s
  auto h = std::make_shared<ConfirmingHelper>();
  p->SetHelper(h);
  std::mutex mu;
  std::vector<std::string> told;
  agent::blockCallbacks cb;
  cb.report = [&](bool on) {
    std::lock_guard g(mu);
    told.push_back(fmt::format("block {:d}", on));
  };
  cb.reportPriv = [&](bool on) {
    std::lock_guard g(mu);
    told.push_back(fmt::format("privacy {:d}", on));
  };
  std::stop_source end;
  agent::blockState bs(p, p, cb, end.get_token());
  bs.set(true);
  h->WaitFor("block_on");
  bs.setPrivacy(true);
  bs.set(true);
  const auto began = std::chrono::steady_clock::now();
  end.request_stop();
  bs.finish();
  const auto took = std::chrono::steady_clock::now() - began;
  // Ended within the wait's 15 s, by the end: it takes milliseconds; the margin is for a loaded machine.
  EXPECT_LT(took, 5s) << "the end took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_EQ(h->Ops(), (std::vector<std::string>{"block_on", "block_off"}));
  std::lock_guard g(mu);
  EXPECT_EQ(told, (std::vector<std::string>{"block 0", "privacy 0", "block 0"}));
}

// Blocking switched on while a new helper is attached: the new helper blocks, or the agent hears
// that blocking is gone; never both, never neither.
TEST(Platform, BlockingRacingANewHelperIsToldOnce) {
  std::unique_ptr<Platform> p;
  std::shared_ptr<FakeHelper> h;
  Race(
      2000,
      [&] {
        p = std::make_unique<Platform>(Everything());
        p->SetHelper(std::make_shared<FakeHelper>());
        h = std::make_shared<FakeHelper>();
      },
      {[&] { p->SetHelper(h); }, [&] { (void)p->BlockInput(true); }},
      [&](int round) {
        const bool blocks = h->Count("block_on") == 1;
        const bool lost = p->BlockEscapes().TryRecv().has_value();
        EXPECT_NE(blocks, lost) << "round " << round;
        return blocks != lost;
      });
}

TEST(Platform, CPU) {
  base::FakeClock clock;
  std::atomic<int64_t> procMs{0};
  PlatformConfig cfg;
  cfg.Clock = &clock;
  cfg.Processors = 2;
  cfg.ProcTime = [&]() -> std::optional<base::Duration> { return std::chrono::milliseconds(procMs.load()); };
  Platform p(cfg);
  EXPECT_EQ(p.CPU(), 0);
  clock.Advance(1s);
  procMs = 1000;
  EXPECT_DOUBLE_EQ(p.CPU(), 50);
  procMs = 1500;
  EXPECT_EQ(p.CPU(), 0);  // no time passed
  clock.Advance(2s);
  procMs = 2500;
  EXPECT_DOUBLE_EQ(p.CPU(), 25);

  Platform none(PlatformConfig{});
  EXPECT_EQ(none.CPU(), 0);
}

TEST(Platform, RefusalsAndSwitchedOffCapabilities) {
  Platform off(PlatformConfig{});
  EXPECT_TRUE(base::Is(off.NewCapturer(0).error(), ErrCapturesInHelper));
  EXPECT_EQ(off.NewEncoder(640, 480, 30, 1000).error().Text(), "de Host neemt op in de helper");
  EXPECT_EQ(off.BlockInput(true).error().Text(), "blokkeren kan hier niet");
  EXPECT_EQ(off.SetPrivacyScreen(true).error().Text(), "privacymodus kan hier niet");
  EXPECT_EQ(off.Restart("normaal").error().Text(), "herstarten kan hier niet");
  EXPECT_TRUE(off.RestartModes().empty());
  EXPECT_FALSE(off.Clipboard());
  EXPECT_FALSE(off.Drawer());
  EXPECT_FALSE(off.Files());
  EXPECT_FALSE(off.ChatReady());
  EXPECT_EQ(dynamic_cast<agent::SASInjector*>(off.Injector().get()), nullptr);
  EXPECT_EQ(off.Consent({}, "Anna", "Acme", 1s), agent::ConsentResult::Denied);

  EXPECT_FALSE(off.InSession());
  off.SetActive(true);
  EXPECT_TRUE(off.InSession());
  off.SetActive(false);
  off.SessionStarted("Anna", "Acme");
  EXPECT_TRUE(off.InSession());
}

}  // namespace
}  // namespace hostcore
