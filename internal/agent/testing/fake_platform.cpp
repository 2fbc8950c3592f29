/*
 * Implements the test fakes of the agent's platform and user interface. Each call on a fake
 * becomes a short text appended to a FakeRecorder list, and each query returns a field that a test
 * sets. The injector, encoder and drawer have no list of their own; they write to the recorder
 * they were built with, so a FakePlatformCore's injector and encoders land in the platform's own
 * list. Settable answers are read under the owner's mutex, and hooks such as the consent answer
 * are copied out and called after the lock is released. FakeCapturer and FakeEncoder work as a
 * pair: the capturer fills each frame with its number, and the encoder returns that number as its
 * one byte.
 */
#include "internal/agent/testing/fake_platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

namespace agent::testing {

// Every access to calls_ holds mu_, so fakes on different threads can record at once; the text is
// moved in, not copied again.
void FakeRecorder::Record(std::string call) {
  std::lock_guard lk(mu_);
  calls_.push_back(std::move(call));
}

// Returns a copy, so a test can inspect it while other threads keep recording.
std::vector<std::string> FakeRecorder::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

// Matching is a plain prefix test: CallsTo("Encoder.") returns both "Encoder.SetRate 30 1000" and
// "Encoder.Close".
std::vector<std::string> FakeRecorder::CallsTo(std::string_view prefix) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

void FakeRecorder::ClearCalls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

void FakeInjector::Key(uint16_t scanCode, bool extended, bool down) {
  // {:d} prints a bool as 0 or 1, so Key(30, false, true) records "Key 30 0 1".
  rec_.Record(fmt::format("Key {} {:d} {:d}", scanCode, extended, down));
}
void FakeInjector::MouseButton(uint8_t button, bool down) {
  // The button byte is printed as a character, so pressing button 'l' records "MouseButton l 1".
  rec_.Record(fmt::format("MouseButton {} {:d}", char(button), down));
}
void FakeInjector::MouseMove(int x, int y) { rec_.Record(fmt::format("MouseMove {} {}", x, y)); }
void FakeInjector::SetMonitor(int index) { rec_.Record(fmt::format("SetMonitor {}", index)); }
void FakeInjector::Unicode(std::span<const uint16_t> units) {
  std::string text = "Unicode";
  // Each UTF-16 unit becomes four lower-case hex digits: units {0x41, 0x20AC} record "Unicode 0041
  // 20ac".
  for (uint16_t u : units) text += fmt::format(" {:04x}", u);
  rec_.Record(std::move(text));
}
void FakeInjector::Wheel(int dx, int dy) { rec_.Record(fmt::format("Wheel {} {}", dx, dy)); }
void FakeInjector::SecureAttention() { rec_.Record("SecureAttention"); }

// The buffer holds a Y plane of w*h bytes and U and V planes of a quarter of that each, so
// 1280x720 gives 921600 + 230400 + 230400 = 1382400 bytes. NewCapturer rounds both sizes down to
// even before calling this.
FakeCapturer::FakeCapturer(int w, int h) : buf_(size_t(w) * size_t(h) * 3 / 2) {
  const size_t ySize = size_t(w) * size_t(h);
  frame_.W = w;
  frame_.H = h;
  frame_.Y = std::span<uint8_t>(buf_.data(), ySize);
  frame_.U = std::span<uint8_t>(buf_.data() + ySize, ySize / 4);
  frame_.V = std::span<uint8_t>(buf_.data() + ySize + ySize / 4, ySize / 4);
  frame_.StrideY = w;
  frame_.StrideU = w / 2;
}

base::Result<Capturer::Next_> FakeCapturer::Next(std::chrono::milliseconds) {
  // Once Close has run, every Next fails; closed is atomic, so Close may come from another thread.
  if (closed) return base::Fail("opname gesloten");
  ++count_;
  // count_ is a byte, so the first frame is all 1s and the 256th wraps to all 0s. Every frame
  // reuses the same buffer, so a frame pointer kept from an earlier Next sees the new bytes.
  std::fill(buf_.begin(), buf_.end(), count_);
  return Next_{.frame = &frame_, .isNew = true};
}

void FakeEncoder::Close() { rec_.Record("Encoder.Close"); }

base::Result<Encoder::Encoded> FakeEncoder::Encode(const Frame& frame, bool forceKey) {
  Encoded e;
  // An empty Y plane yields a 0 byte instead of an out-of-range read; with FakeCapturer frames
  // this byte is the frame number.
  e.data = {frame.Y.empty() ? uint8_t(0) : frame.Y[0]};
  // After the first Encode, a frame is a key frame only when forceKey asks for one.
  e.key = first_ || forceKey;
  first_ = false;
  return e;
}

base::Status FakeEncoder::SetRate(int fps, int kbps) {
  rec_.Record(fmt::format("Encoder.SetRate {} {}", fps, kbps));
  return {};
}

uint32_t FakeClipboard::Seq() {
  std::lock_guard lk(mu_);
  return seq_;
}

base::Result<std::optional<ClipData>> FakeClipboard::Read() {
  std::lock_guard lk(mu_);
  // While readError is set, every Read fails with it, because nothing here clears the field.
  if (readError) return base::Fail(*readError);
  return item_;
}

base::Status FakeClipboard::Write(const ClipData& item) {
  std::lock_guard lk(mu_);
  if (writeError) return base::Fail(*writeError);
  // A write becomes the current item and is also kept in written_, and it bumps seq_ so that a
  // watcher of Seq sees a change.
  item_ = item;
  written_.push_back(item);
  ++seq_;
  return {};
}

// Put bumps seq_ but leaves written_ alone, so Written lists only what came through Write;
// Put(std::nullopt) empties the clipboard.
void FakeClipboard::Put(std::optional<ClipData> item) {
  std::lock_guard lk(mu_);
  item_ = std::move(item);
  ++seq_;
}

std::vector<ClipData> FakeClipboard::Written() const {
  std::lock_guard lk(mu_);
  return written_;
}

void FakeDrawer::DrawPoint(int x, int y, int colour) { rec_.Record(fmt::format("DrawPoint {} {} {}", x, y, colour)); }
void FakeDrawer::DrawLine(std::span<const int> points, int colour) {
  // The colour comes first, then the flat coordinate list: points {1,2,3,4} in colour 5 record
  // "DrawLine 5 1 2 3 4".
  std::string text = fmt::format("DrawLine {}", colour);
  for (int p : points) text += fmt::format(" {}", p);
  rec_.Record(std::move(text));
}
void FakeDrawer::DrawClear() { rec_.Record("DrawClear"); }

// The injector records on this object's own list, so injections and platform calls appear in one
// shared order.
FakePlatformCore::FakePlatformCore() : injector(std::make_shared<FakeInjector>(*this)) {}

double FakePlatformCore::CPU() {
  std::lock_guard lk(mu);
  return cpu;
}

ConsentResult FakePlatformCore::Consent(std::stop_token st, std::string_view operatorName,
                                        std::string_view organisation, base::Duration timeout) {
  // The request is recorded before any answer is chosen, so it shows even while the answer hook
  // blocks.
  Record(fmt::format("Consent {} {}", operatorName, organisation));
  std::function<ConsentResult(std::string_view)> answer;
  {
    std::lock_guard lk(mu);
    // The hook is copied under mu and called after the lock is released, so it may lock mu itself
    // or block without stalling other calls.
    answer = consent;
  }
  if (answer) return answer(operatorName);
  // With no answer set, the clock's Sleep decides the outcome: TimedOut when it returns true,
  // Denied otherwise.
  return clock->Sleep(timeout, st) ? ConsentResult::TimedOut : ConsentResult::Denied;
}

std::shared_ptr<agent::Injector> FakePlatformCore::Injector() {
  std::lock_guard lk(mu);
  return injector;
}

std::vector<protocol::Monitor> FakePlatformCore::Monitors() {
  std::lock_guard lk(mu);
  return monitors;
}

base::Result<std::unique_ptr<Capturer>> FakePlatformCore::NewCapturer(int screen) {
  Record(fmt::format("NewCapturer {}", screen));
  std::lock_guard lk(mu);
  if (captureError) return base::Fail(*captureError);
  // The monitor whose i matches screen is used; an unknown screen falls back to the first monitor.
  const auto it = std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.i == screen; });
  const auto& m = it != monitors.end() ? *it : monitors.front();
  // Sizes are rounded down to even with & ~1, so a 1281x721 monitor gives a 1280x720 capturer.
  return std::make_unique<FakeCapturer>(int(m.w) & ~1, int(m.h) & ~1);
}

base::Result<std::unique_ptr<Encoder>> FakePlatformCore::NewEncoder(int width, int height, int fps, int kbps) {
  Record(fmt::format("NewEncoder {} {} {} {}", width, height, fps, kbps));
  std::lock_guard lk(mu);
  if (encoderError) return base::Fail(*encoderError);
  // The encoder records on this platform's list, so its "Encoder.SetRate" and "Encoder.Close"
  // lines follow the "NewEncoder" line.
  return std::make_unique<FakeEncoder>(*this);
}

bool FakePlatformCore::Retry(std::string_view text) {
  Record(fmt::format("Retry {}", text));
  std::lock_guard lk(mu);
  return retry;
}

void FakeEncodedSource::KeyFrame() { Record("KeyFrame"); }
std::optional<EncodedSource::Sample> FakeEncodedSource::NextSample(base::Duration timeout) {
  // Waits on the shared clock for up to timeout for a sample that a test pushed into samples, and
  // returns whatever RecvFor gives.
  return samples.RecvFor(*clock, {}, timeout);
}
void FakeEncodedSource::SetVideo(int screen, int fps, int kbps) {
  Record(fmt::format("SetVideo {} {} {}", screen, fps, kbps));
}
void FakeEncodedSource::StartVideo(int screen, int fps, int kbps) {
  Record(fmt::format("StartVideo {} {} {}", screen, fps, kbps));
}
void FakeEncodedSource::StopVideo() { Record("StopVideo"); }

std::shared_ptr<agent::Clipboard> FakeClipboardPlatform::Clipboard() {
  // Returns null until SetClipboard has been called; the drawer, files and terminal providers
  // below behave the same way.
  std::lock_guard lk(mu_);
  return cb_;
}
void FakeClipboardPlatform::SetClipboard(std::shared_ptr<agent::Clipboard> cb) {
  std::lock_guard lk(mu_);
  cb_ = std::move(cb);
}

std::shared_ptr<agent::Drawer> FakeDrawProvider::Drawer() {
  std::lock_guard lk(mu_);
  return d_;
}
void FakeDrawProvider::SetDrawer(std::shared_ptr<agent::Drawer> d) {
  std::lock_guard lk(mu_);
  d_ = std::move(d);
}

std::shared_ptr<FileSystem> FakeFilesPlatform::Files() {
  std::lock_guard lk(mu_);
  return fs_;
}
void FakeFilesPlatform::SetFiles(std::shared_ptr<FileSystem> fs) {
  std::lock_guard lk(mu_);
  fs_ = std::move(fs);
}

std::shared_ptr<TermStarter> FakeTermProvider::Terminal() {
  std::lock_guard lk(mu_);
  return t_;
}
void FakeTermProvider::SetTerminal(std::shared_ptr<TermStarter> t) {
  std::lock_guard lk(mu_);
  t_ = std::move(t);
}

// Each call wraps the same shared escapes channel.
Receiver<Signal> FakeInputBlocker::BlockEscapes() { return Receiver<Signal>(escapes); }
base::Status FakeInputBlocker::BlockInput(bool on) {
  // The call is recorded before the failOn check, so a failed attempt is still listed; turning
  // blocking off never fails.
  Record(fmt::format("BlockInput {:d}", on));
  if (on && failOn) return base::Fail("invoer blokkeren lukt niet");
  blocked = on;
  return {};
}
bool FakeInputBlocker::CanBlock() { return canBlock; }

bool FakePrivacyScreen::CanPrivacy() { return canPrivacy; }
base::Status FakePrivacyScreen::SetPrivacyScreen(bool value) {
  Record(fmt::format("PrivacyScreen {:d}", value));
  // As with BlockInput, a failed switch-on leaves on unchanged, and switching off always succeeds.
  if (value && failOn) return base::Fail("privacyscherm lukt niet");
  on = value;
  return {};
}

bool FakeAllMonitors::CanCaptureAll() { return canCaptureAll; }

base::Status FakeRestarter::Restart(std::string_view mode) {
  // The call is recorded even when restartError makes it fail.
  Record(fmt::format("Restart {}", mode));
  std::lock_guard lk(mu);
  if (restartError) return base::Fail(*restartError);
  return {};
}
std::vector<std::string> FakeRestarter::RestartModes() {
  std::lock_guard lk(mu);
  return modes;
}

base::Result<protocol::Inventory> FakeInventoryPlatform::Inventory(std::stop_token) {
  Record("Inventory");
  std::lock_guard lk(mu);
  // The stop token is not consulted; the stored inventory or error is returned at once.
  if (inventoryError) return base::Fail(*inventoryError);
  return inventory;
}

Availability::Answer FakeAvailability::Unavailable() {
  std::lock_guard lk(mu);
  return answer;
}

agent::InputStats FakeInputStatter::InputStats() {
  std::lock_guard lk(mu);
  return stats;
}

void FakeUICore::CheckCode(std::string_view code) { Record(fmt::format("CheckCode {}", code)); }
// Like BlockEscapes, each call wraps the shared ends channel.
Receiver<Signal> FakeUICore::EndRequests() { return Receiver<Signal>(ends); }
void FakeUICore::SessionEnded(std::string_view reason) { Record(fmt::format("SessionEnded {}", reason)); }
void FakeUICore::SessionStarted(std::string_view operatorName, std::string_view organisation) {
  Record(fmt::format("SessionStarted {} {}", operatorName, organisation));
}
void FakeUICore::Status(std::string_view text) { Record(fmt::format("Status {}", text)); }

Receiver<std::string> FakeChatUI::ChatInput() { return Receiver<std::string>(typed); }
bool FakeChatUI::ChatReady() { return ready; }
void FakeChatUI::ChatShow(std::string_view text) { Record(fmt::format("ChatShow {}", text)); }
void FakeChatUI::ChatStart(std::string_view operatorLabel) { Record(fmt::format("ChatStart {}", operatorLabel)); }
void FakeChatUI::ChatStop() { Record("ChatStop"); }

void FakeFileNotifier::FileNote(std::string_view text) { Record(fmt::format("FileNote {}", text)); }

}  // namespace agent::testing
