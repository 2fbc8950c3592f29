#include "internal/host/hostcore/platform.h"

#include <thread>
#include <utility>

#include "internal/agent/drawer.h"
#include "internal/agent/media.h"
#include "internal/host/hostcore/clip_relay.h"
#include "internal/protocol/checks.h"

namespace hostcore {

const base::Error ErrCapturesInHelper = base::Error::Sentinel("de Host neemt op in de helper");

namespace {

constexpr size_t kFrameQueue = 32;
constexpr size_t kChatQueue = 8;
constexpr size_t kMaxLabelChars = 300;
// The notes with which the helper reports that it could not show the privacy screen or switch
// blocking on; its "unblocked" follows.
constexpr std::string_view kPrivacyFailedNote = "privacymodus: ";
constexpr std::string_view kBlockFailedNote = "blokkeren: ";
// How often a stream that waits for a key frame asks for one: the request or its answer may be lost
// on the way (a capture pass that fails, a queue still full), and nothing else would ask again.
constexpr base::Duration kKeyAskEvery = std::chrono::seconds(1);

ipc::Command Op(std::string op) {
  ipc::Command c;
  c.Op = std::move(op);
  return c;
}

ipc::Command TextOp(std::string op, std::string_view text) {
  ipc::Command c = Op(std::move(op));
  c.Text = std::string(text);
  return c;
}

ipc::Command VideoOp(std::string op, int mon, int fps, int kbps) {
  ipc::Command c = Op(std::move(op));
  c.Mon = mon;
  c.FPS = fps;
  c.Kbps = kbps;
  return c;
}

}  // namespace

// The injector with Ctrl+Alt+Del; without it the agent is handed a PlainInjector around it.
class Platform::InjectorView final : public agent::SASInjector {
 public:
  explicit InjectorView(Platform& p) : p_(p) {}
  void SetMonitor(int index) override {
    ipc::Command c = Op("mon");
    c.Mon = index;
    p_.send(c);
  }
  void MouseMove(int x, int y) override {
    ipc::Command c = Op("mm");
    c.X = x;
    c.Y = y;
    p_.send(c);
  }
  void MouseButton(uint8_t button, bool down) override {
    ipc::Command c = Op("mb");
    c.B = std::string(1, static_cast<char>(button));
    c.D = down;
    p_.send(c);
  }
  void Wheel(int dx, int dy) override {
    ipc::Command c = Op("mw");
    c.DX = dx;
    c.DY = dy;
    p_.send(c);
  }
  void Key(uint16_t scanCode, bool extended, bool down) override {
    ipc::Command c = Op("key");
    c.SC = scanCode;
    c.Ext = extended;
    c.D = down;
    p_.send(c);
  }
  void Unicode(std::span<const uint16_t> units) override {
    ipc::Command c = Op("txt");
    c.U = std::vector<uint16_t>(units.begin(), units.end());
    p_.send(c);
  }
  void SecureAttention() override { p_.send(Op("sas")); }

 private:
  Platform& p_;
};

namespace {

// The same commands, but no agent::SASInjector to the agent.

class PlainInjector final : public agent::Injector {
 public:
  explicit PlainInjector(std::shared_ptr<agent::SASInjector> inner) : in_(std::move(inner)) {}
  void Key(uint16_t sc, bool ext, bool down) override { in_->Key(sc, ext, down); }
  void MouseButton(uint8_t b, bool down) override { in_->MouseButton(b, down); }
  void MouseMove(int x, int y) override { in_->MouseMove(x, y); }
  void SetMonitor(int i) override { in_->SetMonitor(i); }
  void Unicode(std::span<const uint16_t> u) override { in_->Unicode(u); }
  void Wheel(int dx, int dy) override { in_->Wheel(dx, dy); }

 private:
  std::shared_ptr<agent::SASInjector> in_;
};

}  // namespace

class Platform::ClipView final : public agent::Clipboard, public agent::ClipGate {
 public:
  explicit ClipView(Platform& p) : p_(p) {}
  uint32_t Seq() override {
    std::lock_guard lk(p_.mu_);
    return p_.clipSeq_;
  }
  base::Result<std::optional<agent::ClipData>> Read() override {
    std::lock_guard lk(p_.mu_);
    return p_.clipData_;
  }
  base::Status Write(const agent::ClipData& item) override {
    std::shared_ptr<Helper> h;
    bool open;
    {
      std::lock_guard lk(p_.mu_);
      h = p_.cur_;
      open = p_.gateOpenLocked();
    }
    auto* ch = dynamic_cast<ClipHelper*>(h.get());
    if (ch == nullptr) return base::Fail("geen helper met klembord");
    if (!open) return base::Fail("beveiligd bureaublad");
    ipc::Clip c;
    c.Kind = item.Mime == agent::kMimePNG ? ipc::kClipPNG : ipc::kClipText;
    c.Data = item.Data;
    return ch->SendClip(c);
  }
  bool ClipAllowed() override {
    std::lock_guard lk(p_.mu_);
    return p_.gateOpenLocked();
  }

 private:
  Platform& p_;
};

class Platform::DrawerView final : public agent::Drawer {
 public:
  explicit DrawerView(Platform& p) : p_(p) {}
  void DrawPoint(int x, int y, int colour) override {
    ipc::Command c = Op("draw_pt");
    c.X = x;
    c.Y = y;
    c.C = colour;
    p_.send(c);
  }
  void DrawLine(std::span<const int> points, int colour) override {
    ipc::Command c = Op("draw_line");
    c.Pts = std::vector<int64_t>(points.begin(), points.end());
    c.C = colour;
    p_.send(c);
  }
  void DrawClear() override { p_.send(Op("draw_clear")); }

 private:
  Platform& p_;
};

Platform::Platform(PlatformConfig cfg)
    : cfg_(std::move(cfg)),
      frames_(std::make_shared<agent::Chan<ipc::Video>>(kFrameQueue)),
      ends_(std::make_shared<agent::Chan<agent::Signal>>(1)),
      chatIn_(std::make_shared<agent::Chan<std::string>>(kChatQueue)),
      blockEsc_(std::make_shared<agent::Chan<agent::Signal>>(1)) {
  auto sas = std::make_shared<InjectorView>(*this);
  if (cfg_.SAS) {
    injector_ = sas;
  } else {
    injector_ = std::make_shared<PlainInjector>(sas);
  }
  if (cfg_.Clip) clip_ = std::make_shared<ClipView>(*this);
  if (cfg_.Draw) drawer_ = std::make_shared<DrawerView>(*this);
  if (cfg_.HelperFiles) {
    files_ = std::make_shared<helperFS>(
        [this] {
          std::lock_guard lk(mu_);
          return cur_;
        },
        fmux_, *cfg_.Clock);
  }
}

Platform::~Platform() = default;

void Platform::send(const ipc::Command& cmd) {
  // The helper ends on a command that fails its check, so such a command never leaves here.
  if (!ipc::CheckCommand(cmd)) return;
  std::shared_ptr<Helper> h;
  {
    std::lock_guard lk(mu_);
    h = cur_;
  }
  if (h) (void)h->Send(cmd);  // a dying helper is noticed by the service's supervision
}

bool Platform::gateOpenLocked() const { return desktop_.empty() || desktop_ == "Default"; }

void Platform::SetHelper(std::shared_ptr<Helper> h) {
  std::lock_guard op(opMu_);
  bool video, lost = false;
  int mon, fps, kbps;
  std::string bar, who;
  {
    std::lock_guard lk(mu_);
    if (h != cur_) {
      // A helper counts from its own start.
      inputSent_ += input_.Sent;
      inputFailed_ += input_.Failed;
      input_ = {};
    }
    cur_ = h;
    switchCv_.notify_all();
    video = video_;
    mon = vmon_, fps = vfps_, kbps = vkbps_;
    bar = bar_;
    who = chatWho_;
    releaseLost_ = false;
    if (h && (blockOn_ || privOn_)) {
      // The new helper blocks nothing and hides nothing: the agent must hear that both are off.
      blockOn_ = privOn_ = false;
      release_ = agent::BlockRelease::Lost;
      lost = true;
    }
  }
  if (lost) blockEsc_->TrySend({});
  if (!h) return;
  if (video) send(VideoOp("video_start", mon, fps, kbps));
  if (!bar.empty()) {
    if (cfg_.Clip) send(Op("clip_on"));
    send(TextOp("bar_show", bar));
  }
  if (!who.empty()) send(TextOp("chat_start", who));
}

void Platform::HelperStatus(const ipc::Status& s) {
  if (s.End || s.BarError) ends_->TrySend({});
  if (!s.Chat.empty()) {
    bool chat;
    {
      std::lock_guard lk(mu_);
      chat = !chatWho_.empty();
    }
    if (chat) chatIn_->TrySend(s.Chat);
    return;
  }
  std::lock_guard lk(mu_);
  // A failed "block_off" gives the same note without a release, and is no loss of blocking.
  const bool failedNote =
      s.Note.starts_with(kPrivacyFailedNote) || (s.Note.starts_with(kBlockFailedNote) && blockOn_);
  if (!s.Ok.empty()) {
    okOp_ = s.Ok;
    okN_ = s.N;
    switchCv_.notify_all();
    return;
  }
  if (s.Unblocked) {
    release_ = (releaseLost_ || failedNote) ? agent::BlockRelease::Lost : agent::BlockRelease::Escape;
    releaseLost_ = false;
    blockOn_ = privOn_ = false;
    unblocks_++;
    switchCv_.notify_all();
    blockEsc_->TrySend({});
    return;
  }
  if (failedNote) releaseLost_ = true;
  if (!s.Desktop.empty()) desktop_ = s.Desktop;
  if (!s.Monitors.empty()) monitors_ = s.Monitors;
  if (s.Input) input_ = *s.Input;
}

agent::InputStats Platform::InputStats() {
  std::lock_guard lk(mu_);
  return agent::InputStats{.Sent = inputSent_ + input_.Sent,
                           .Failed = inputFailed_ + input_.Failed,
                           .LastErr = input_.Err,
                           .MonW = static_cast<int>(input_.W),
                           .MonH = static_cast<int>(input_.H)};
}

void Platform::HelperVideo(ipc::Video v) {
  // The status reader's path: it never writes to the helper, whose command pipe may be full. The key
  // frame is asked for by the agent's side as it takes frames (askKeyWhileWaiting).
  std::lock_guard lk(mu_);
  if (!video_) return;
  // After a drop the console's decoder lacks the dropped frame's successors' reference: nothing
  // but a key frame can follow.
  if (needKey_ && !v.Key) return;
  const bool key = v.Key;
  if (frames_->TrySend(std::move(v))) {
    if (key) {
      needKey_ = false;
      keyAsked_.reset();
    }
  } else {
    needKey_ = true;
  }
}

void Platform::askKeyWhileWaiting() {
  if (!needKey_.load(std::memory_order_relaxed)) return;
  const base::Duration now = cfg_.Clock->Mono();
  {
    std::lock_guard lk(mu_);
    if (!video_ || !needKey_ || (keyAsked_ && now - *keyAsked_ < kKeyAskEvery)) return;
    keyAsked_ = now;
  }
  send(Op("video_key"));
}

void Platform::HelperClip(const ipc::Clip& c) {
  auto clean = CheckedClip(c);
  if (!clean) return;
  std::lock_guard lk(mu_);
  if (!cfg_.Clip || bar_.empty() || !gateOpenLocked()) return;
  clipData_ = std::move(*clean);
  clipSeq_++;
}

bool Platform::InSession() {
  std::lock_guard lk(mu_);
  return !bar_.empty() || active_;
}

void Platform::SetActive(bool on) {
  std::lock_guard lk(mu_);
  active_ = on;
}

double Platform::CPU() {
  if (!cfg_.ProcTime) return 0;
  auto proc = cfg_.ProcTime();
  if (!proc) return 0;
  base::Duration now = cfg_.Clock->Mono();
  std::lock_guard lk(mu_);
  if (!lastCPU_) {
    lastCPU_ = now;
    lastProc_ = *proc;
    return 0;
  }
  base::Duration wall = now - *lastCPU_;
  base::Duration used = *proc - lastProc_;
  lastCPU_ = now;
  lastProc_ = *proc;
  if (wall <= base::Duration::zero()) return 0;
  int n = cfg_.Processors > 0 ? cfg_.Processors : static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 1;
  using Secs = std::chrono::duration<double>;
  return 100.0 * Secs(used).count() / (Secs(wall).count() * n);
}

std::shared_ptr<agent::Injector> Platform::Injector() { return injector_; }

std::vector<protocol::Monitor> Platform::Monitors() {
  std::lock_guard lk(mu_);
  if (monitors_.empty()) return {protocol::Monitor{.i = 0, .w = 1920, .h = 1080, .primary = true}};
  return monitors_;
}

void Platform::StartVideo(int screen, int fps, int kbps) {
  std::lock_guard op(opMu_);
  {
    std::lock_guard lk(mu_);
    video_ = true;
    vmon_ = screen, vfps_ = fps, vkbps_ = kbps;
    needKey_ = false;
    keyAsked_.reset();
    while (frames_->TryRecv()) {
    }
  }
  send(VideoOp("video_start", screen, fps, kbps));
}

void Platform::SetVideo(int screen, int fps, int kbps) {
  std::lock_guard op(opMu_);
  {
    std::lock_guard lk(mu_);
    vmon_ = screen, vfps_ = fps, vkbps_ = kbps;
  }
  send(VideoOp("video_set", screen, fps, kbps));
}

void Platform::KeyFrame() { send(Op("video_key")); }

void Platform::StopVideo() {
  std::lock_guard op(opMu_);
  {
    std::lock_guard lk(mu_);
    video_ = false;
  }
  send(Op("video_stop"));
}

std::optional<agent::EncodedSource::Sample> Platform::NextSample(base::Duration timeout) {
  auto v = frames_->RecvFor(*cfg_.Clock, std::stop_token{}, timeout);
  // After taking a frame, so that the key frame asked for finds room in the queue.
  askKeyWhileWaiting();
  if (!v) return std::nullopt;
  return Sample{std::move(v->Data), base::Duration(v->Dur)};
}

void Platform::SessionStarted(std::string_view operatorName, std::string_view organisation) {
  std::string text = std::string(operatorName) + " van " + std::string(organisation);
  std::lock_guard op(opMu_);
  {
    std::lock_guard lk(mu_);
    bar_ = text;
  }
  if (cfg_.Clip) send(Op("clip_on"));
  send(TextOp("bar_show", text));
}

void Platform::SessionEnded(std::string_view) {
  std::lock_guard op(opMu_);
  {
    std::lock_guard lk(mu_);
    bar_.clear();
    clipData_.reset();
  }
  send(Op("bar_hide"));
  if (cfg_.Clip) send(Op("clip_off"));
}

bool Platform::ChatReady() {
  std::lock_guard lk(mu_);
  return cfg_.Chat && cur_ != nullptr;
}

void Platform::ChatStart(std::string_view label) {
  if (!cfg_.Chat || !protocol::PrintableText(label, kMaxLabelChars)) return;
  std::lock_guard op(opMu_);
  {
    std::lock_guard lk(mu_);
    chatWho_ = std::string(label);
  }
  send(TextOp("chat_start", label));
}

void Platform::ChatShow(std::string_view text) {
  std::lock_guard op(opMu_);
  {
    std::lock_guard lk(mu_);
    if (chatWho_.empty()) return;
  }
  if (text.empty() || protocol::CleanChatText(text) != text) return;
  send(TextOp("chat_show", text));
}

void Platform::ChatStop() {
  {
    std::lock_guard op(opMu_);
    bool had;
    {
      std::lock_guard lk(mu_);
      had = !chatWho_.empty();
      chatWho_.clear();
    }
    if (had) send(Op("chat_stop"));
  }
  while (chatIn_->TryRecv()) {
  }
}

std::shared_ptr<agent::Clipboard> Platform::Clipboard() { return clip_; }
std::shared_ptr<agent::Drawer> Platform::Drawer() { return drawer_; }

base::Status Platform::switchOn(const char* op, const char* undo, bool Platform::*flag, std::string_view failure,
                                std::stop_token st) {
  std::lock_guard one(switchMu_);
  std::shared_ptr<Helper> h;
  uint64_t unblocks;
  ipc::Command cmd = Op(op);
  {
    // Under the operation lock, as a helper attached meanwhile is either told the change or counted
    // as having lost it, never both.
    std::lock_guard opLock(opMu_);
    {
      std::lock_guard lk(mu_);
      this->*flag = true;
      h = cur_;
      unblocks = unblocks_;
      // Each switch-on has a number of its own, which the helper's answer names: a late answer to
      // one that gave up confirms no other.
      if (++switchSeq_ == 0) ++switchSeq_;
      cmd.N = switchSeq_;
    }
    send(cmd);
  }
  if (!h || !h->ConfirmsSwitchOn()) return {};
  // The console hears "on" only once the helper holds it: until then the person at the PC could
  // still type into the desktop. The session's end does not wait for that.
  std::stop_callback ended(st, [this] {
    std::lock_guard lk(mu_);
    switchCv_.notify_all();
  });
  std::unique_lock lk(mu_);
  auto holds = [&] { return okOp_ == cmd.Op && okN_ == cmd.N; };
  switchCv_.wait_for(lk, cfg_.SwitchOnWait,
                     [&] { return holds() || unblocks_ != unblocks || cur_ != h || st.stop_requested(); });
  if (holds() && cur_ == h) return {};
  // A refusal ("unblocked") or another helper has cleared the record already; a helper that did not
  // answer in time, or before the session's end, is told to let go, so that a late answer holds nothing.
  const bool silent = unblocks_ == unblocks && cur_ == h;
  lk.unlock();
  if (silent) {
    std::lock_guard opLock(opMu_);
    {
      std::lock_guard l(mu_);
      this->*flag = false;
    }
    send(Op(undo));
  }
  return base::Fail(std::string(failure));
}

base::Status Platform::BlockInput(bool on) {
  if (!cfg_.Block) return base::Fail("blokkeren kan hier niet");
  if (on) return BlockInputOn({});
  std::lock_guard op(opMu_);
  {
    std::lock_guard lk(mu_);
    blockOn_ = false;
  }
  send(Op("block_off"));
  return {};
}

base::Status Platform::BlockInputOn(std::stop_token st) {
  if (!cfg_.Block) return base::Fail("blokkeren kan hier niet");
  return switchOn("block_on", "block_off", &Platform::blockOn_, "de helper blokkeert de invoer niet", std::move(st));
}

agent::BlockRelease Platform::TakeBlockRelease() {
  std::lock_guard lk(mu_);
  return std::exchange(release_, agent::BlockRelease::Escape);
}

base::Status Platform::SetPrivacyScreen(bool on) {
  if (!cfg_.Privacy) return base::Fail("privacymodus kan hier niet");
  if (on) return PrivacyScreenOn({});
  std::lock_guard op(opMu_);
  {
    std::lock_guard lk(mu_);
    privOn_ = false;
  }
  send(Op("priv_off"));
  return {};
}

base::Status Platform::PrivacyScreenOn(std::stop_token st) {
  if (!cfg_.Privacy) return base::Fail("privacymodus kan hier niet");
  return switchOn("priv_on", "priv_off", &Platform::privOn_, "de helper schermt het scherm niet af", std::move(st));
}

void Platform::FileNote(std::string_view text) {
  std::lock_guard op(opMu_);
  {
    std::lock_guard lk(mu_);
    if (bar_.empty()) return;
  }
  if (!protocol::PrintableText(text, kMaxLabelChars)) return;
  send(TextOp("bar_note", text));
}

bool Platform::HelperFileReply(const ipc::FileMsg& m) { return fmux_.Deliver(m.ID, fileReply{m, {}, false}); }

bool Platform::HelperFileData(uint32_t id, std::vector<uint8_t> data) {
  return fmux_.Deliver(id, fileReply{{}, std::move(data), true});
}

std::shared_ptr<agent::FileSystem> Platform::Files() {
  if (files_) return files_;
  if (cfg_.Files) return cfg_.Files();
  return nullptr;
}

std::vector<std::string> Platform::RestartModes() {
  if (!cfg_.Restart) return {};
  return cfg_.RestartModes;
}

base::Result<protocol::Inventory> Platform::Inventory(std::stop_token st) {
  if (!cfg_.Inventory) return base::Fail("geen pc-gegevens");
  return cfg_.Inventory(st);
}

base::Status Platform::Restart(std::string_view mode) {
  if (!cfg_.Restart) return base::Fail("herstarten kan hier niet");
  return cfg_.Restart(mode);
}

}  // namespace hostcore
