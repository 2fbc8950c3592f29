// A platform and a user interface for tests, built from parts: FakePlatform<Parts...> implements
// Platform plus the capabilities of the parts named, FakeUI<Parts...> implements UI plus its parts,
// so a test switches a capability off by leaving its part out. Each part's answers are set at run
// time (a part can also answer "none" or false), and every call is recorded, in order, in one list
// shared by all parts of an object.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/chan.h"
#include "internal/agent/media.h"
#include "internal/agent/platform.h"
#include "internal/agent/ui.h"
#include "internal/base/clock.h"

namespace agent::testing {

// The calls made on one fake object, as short texts such as "StartVideo 0 30 1000".
class FakeRecorder {
 public:
  virtual ~FakeRecorder() = default;
  void Record(std::string call);
  std::vector<std::string> Calls() const;
  // The calls whose text starts with prefix.
  std::vector<std::string> CallsTo(std::string_view prefix) const;
  void ClearCalls();

  // The clock of every wait in the fakes (Consent without an answer, NextSample).
  const base::Clock* clock = &base::SystemClock();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Records every injection on its owner's recorder: "Key 30 0 1", "MouseButton l 1", "MouseMove x y",
// "SetMonitor i", "Unicode n", "Wheel dx dy", "SecureAttention".
class FakeInjector final : public SASInjector {
 public:
  explicit FakeInjector(FakeRecorder& rec) : rec_(rec) {}
  void Key(uint16_t scanCode, bool extended, bool down) override;
  void MouseButton(uint8_t button, bool down) override;
  void MouseMove(int x, int y) override;
  void SetMonitor(int index) override;
  void Unicode(std::span<const uint16_t> units) override;
  void Wheel(int dx, int dy) override;
  void SecureAttention() override;

 private:
  FakeRecorder& rec_;
};

// Frames of a fixed size in the encoder's layout (Y, U and V back to back); every Next gives a new
// picture whose bytes all hold the picture's number.
class FakeCapturer final : public Capturer {
 public:
  FakeCapturer(int w, int h);
  void Close() override { closed = true; }
  base::Result<Next_> Next(std::chrono::milliseconds timeout) override;
  std::atomic<bool> closed{false};

 private:
  std::vector<uint8_t> buf_;
  Frame frame_;
  uint8_t count_ = 0;
};

// Gives one byte per frame (the first byte of its Y plane); the first frame and forced frames are key frames.
class FakeEncoder final : public Encoder {
 public:
  explicit FakeEncoder(FakeRecorder& rec) : rec_(rec) {}
  void Close() override;
  base::Result<Encoded> Encode(const Frame& frame, bool forceKey) override;
  base::Status SetRate(int fps, int kbps) override;

 private:
  FakeRecorder& rec_;
  bool first_ = true;
};

// An in-memory clipboard: every write and every Put changes the sequence number.
class FakeClipboard final : public Clipboard {
 public:
  uint32_t Seq() override;
  base::Result<std::optional<ClipData>> Read() override;
  base::Status Write(const ClipData& item) override;

  // What the local user "copied": replaces the item and changes the sequence number.
  void Put(std::optional<ClipData> item);
  // The items written, in order.
  std::vector<ClipData> Written() const;

  // Set before use: the next Read or Write fails with it.
  std::optional<base::Error> readError;
  std::optional<base::Error> writeError;

 private:
  mutable std::mutex mu_;
  uint32_t seq_ = 1;
  std::optional<ClipData> item_;
  std::vector<ClipData> written_;
};

// Records "DrawPoint x y c", "DrawLine c x1 y1 x2 y2 ..." and "DrawClear" on its owner's recorder.
class FakeDrawer final : public Drawer {
 public:
  explicit FakeDrawer(FakeRecorder& rec) : rec_(rec) {}
  void DrawPoint(int x, int y, int colour) override;
  void DrawLine(std::span<const int> points, int colour) override;
  void DrawClear() override;

 private:
  FakeRecorder& rec_;
};

// The operations every platform has. Answers are fields guarded by mu; set them before or during use.
class FakePlatformCore : public Platform, public virtual FakeRecorder {
 public:
  FakePlatformCore();

  double CPU() override;
  ConsentResult Consent(std::stop_token st, std::string_view operatorName, std::string_view organisation,
                        base::Duration timeout) override;
  std::shared_ptr<agent::Injector> Injector() override;
  std::vector<protocol::Monitor> Monitors() override;
  base::Result<std::unique_ptr<Capturer>> NewCapturer(int screen) override;
  base::Result<std::unique_ptr<Encoder>> NewEncoder(int width, int height, int fps, int kbps) override;
  bool Retry(std::string_view text) override;

  std::mutex mu;
  double cpu = 0;
  // Answers Consent; none: waits until the time-out (TimedOut) or the stop (Denied).
  std::function<ConsentResult(std::string_view operatorName)> consent;
  std::shared_ptr<FakeInjector> injector;
  std::vector<protocol::Monitor> monitors{{.i = 0, .w = 1280, .h = 720, .primary = true}};
  std::optional<base::Error> captureError;
  std::optional<base::Error> encoderError;
  bool retry = false;
};

class FakeEncodedSource : public EncodedSource, public virtual FakeRecorder {
 public:
  void KeyFrame() override;
  std::optional<Sample> NextSample(base::Duration timeout) override;
  void SetVideo(int screen, int fps, int kbps) override;
  void StartVideo(int screen, int fps, int kbps) override;
  void StopVideo() override;

  // Frames that NextSample hands out, in order.
  Chan<Sample> samples{64};
};

class FakeClipboardPlatform : public ClipboardPlatform, public virtual FakeRecorder {
 public:
  std::shared_ptr<agent::Clipboard> Clipboard() override;
  void SetClipboard(std::shared_ptr<agent::Clipboard> cb);

 private:
  std::mutex mu_;
  std::shared_ptr<agent::Clipboard> cb_;
};

class FakeDrawProvider : public DrawProvider, public virtual FakeRecorder {
 public:
  std::shared_ptr<agent::Drawer> Drawer() override;
  void SetDrawer(std::shared_ptr<agent::Drawer> d);

 private:
  std::mutex mu_;
  std::shared_ptr<agent::Drawer> d_;
};

class FakeFilesPlatform : public FilesPlatform, public virtual FakeRecorder {
 public:
  std::shared_ptr<FileSystem> Files() override;
  void SetFiles(std::shared_ptr<FileSystem> fs);

 private:
  std::mutex mu_;
  std::shared_ptr<FileSystem> fs_;
};

class FakeTermProvider : public TermProvider, public virtual FakeRecorder {
 public:
  std::shared_ptr<TermStarter> Terminal() override;
  void SetTerminal(std::shared_ptr<TermStarter> t);

 private:
  std::mutex mu_;
  std::shared_ptr<TermStarter> t_;
};

class FakeInputBlocker : public InputBlocker, public virtual FakeRecorder {
 public:
  Receiver<Signal> BlockEscapes() override;
  base::Status BlockInput(bool on) override;
  bool CanBlock() override;

  std::atomic<bool> canBlock{true};
  std::atomic<bool> blocked{false};
  std::atomic<bool> failOn{false};  // BlockInput(true) fails and changes nothing
  // Feeds BlockEscapes: a test "presses Esc" with escapes->TrySend({}).
  std::shared_ptr<Chan<Signal>> escapes = std::make_shared<Chan<Signal>>(4);
};

class FakePrivacyScreen : public PrivacyScreen, public virtual FakeRecorder {
 public:
  bool CanPrivacy() override;
  base::Status SetPrivacyScreen(bool on) override;

  std::atomic<bool> canPrivacy{true};
  std::atomic<bool> on{false};
  std::atomic<bool> failOn{false};  // SetPrivacyScreen(true) fails and changes nothing
};

class FakeAllMonitors : public AllMonitors, public virtual FakeRecorder {
 public:
  bool CanCaptureAll() override;
  std::atomic<bool> canCaptureAll{true};
};

class FakeRestarter : public Restarter, public virtual FakeRecorder {
 public:
  base::Status Restart(std::string_view mode) override;
  std::vector<std::string> RestartModes() override;

  std::mutex mu;
  std::vector<std::string> modes{"normaal", "veilig"};
  std::optional<base::Error> restartError;
};

class FakeInventoryPlatform : public InventoryPlatform, public virtual FakeRecorder {
 public:
  base::Result<protocol::Inventory> Inventory(std::stop_token st) override;

  std::mutex mu;
  protocol::Inventory inventory;
  std::optional<base::Error> inventoryError;
};

class FakeAvailability : public Availability, public virtual FakeRecorder {
 public:
  Answer Unavailable() override;

  std::mutex mu;
  Answer answer;  // empty reason: available
};

class FakeInputStatter : public InputStatter, public virtual FakeRecorder {
 public:
  agent::InputStats InputStats() override;

  std::mutex mu;
  agent::InputStats stats;
};

// The user-interface operations; usable as a part of FakePlatform for a platform that is also the UI.
class FakeUICore : public UI, public virtual FakeRecorder {
 public:
  void CheckCode(std::string_view code) override;
  Receiver<Signal> EndRequests() override;
  void SessionEnded(std::string_view reason) override;
  void SessionStarted(std::string_view operatorName, std::string_view organisation) override;
  void Status(std::string_view text) override;

  // Feeds EndRequests: a test "clicks end" with ends->TrySend({}). Null: the UI offers no such request.
  std::shared_ptr<Chan<Signal>> ends = std::make_shared<Chan<Signal>>(4);
};

class FakeChatUI : public ChatUI, public virtual FakeRecorder {
 public:
  Receiver<std::string> ChatInput() override;
  bool ChatReady() override;
  void ChatShow(std::string_view text) override;
  void ChatStart(std::string_view operatorLabel) override;
  void ChatStop() override;

  std::atomic<bool> ready{true};
  // Feeds ChatInput: what the local user "types".
  std::shared_ptr<Chan<std::string>> typed = std::make_shared<Chan<std::string>>(16);
};

class FakeFileNotifier : public FileNotifier, public virtual FakeRecorder {
 public:
  void FileNote(std::string_view text) override;
};

template <class... Parts>
class FakePlatform final : public FakePlatformCore, public Parts... {};

template <class... Parts>
class FakeUI final : public FakeUICore, public Parts... {};

// Every capability of a platform, and a platform that is its own user interface with every part.
using FullFakePlatform =
    FakePlatform<FakeEncodedSource, FakeClipboardPlatform, FakeDrawProvider, FakeFilesPlatform, FakeTermProvider,
                 FakeInputBlocker, FakePrivacyScreen, FakeAllMonitors, FakeRestarter, FakeInventoryPlatform,
                 FakeAvailability, FakeInputStatter>;
using FullFakeUI = FakeUI<FakeChatUI, FakeFileNotifier>;

}  // namespace agent::testing
