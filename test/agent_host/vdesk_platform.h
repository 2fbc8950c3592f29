// The test host's platform with real pictures: screens, capture and VP8 encoding come from the desktop
// platform's virtual desktop and its encoder, behind the agent's Capturer and Encoder, so the agent
// captures and encodes in its own process; input goes to the desktop's own injector, and the desktop
// platform's blocking of local input, its pointer overlay and its privacy screen are offered; everything
// else is the fake platform's.
//
// The encoders it makes account for the CPU time they use: the calling thread's time inside every
// encoder call plus the time of the worker threads the encoder library starts. Those workers are
// recognised by their thread name, which they inherit from the thread that calls into the encoder.
// Its capturers account for the calling thread's time inside every capture.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/agent/testing/fake_platform.h"
#include "internal/agent/winplat/clipboard.h"
#include "internal/agent/winplat/platform.h"

namespace agent_host {

// Name of the threads that run inside the encoder while it is called, and so of its workers.
inline constexpr const char* kEncoderThreadName = "vp8enc";
// Name of the thread that scrolls the virtual desktop.
inline constexpr const char* kScrollThreadName = "vdesk-scroll";

// CPU used by the encoders and capturers of one platform, and by its scrolling. Safe for concurrent use.
class MediaUsage {
 public:
  struct Totals {
    int64_t encoderNs = 0;  // inside encoder calls, and the encoder's worker threads
    int64_t frames = 0;     // pictures encoded
    int64_t captureNs = 0;  // inside capture calls (reading and converting the screen)
    int64_t scrollNs = 0;   // the scrolling thread
  };
  Totals Now() const;

  void AddEncoder(int64_t ns, int64_t frames);
  void AddCapture(int64_t ns);
  // The encoder's worker threads as they are now: the process's threads with the encoder's name,
  // apart from the caller. Those that were known and are gone are counted with their last time.
  void FindWorkers();
  // Counts the workers' time so far and forgets them (before the encoder that owns them closes).
  void CloseWorkers();
  void SetScroller(pid_t tid);

 private:
  mutable std::mutex mu_;
  Totals t_;
  std::map<pid_t, int64_t> workers_;  // tid -> last CPU time seen
  pid_t scroller_ = 0;
};

// A thread's CPU time so far in ns, from /proc; 0 when it has ended.
int64_t ThreadCpuNs(pid_t tid);

class VdeskPlatform final : public agent::testing::FakePlatformCore,
                            public agent::testing::FakeAvailability,
                            public agent::testing::FakeRestarter,
                            public agent::InputBlocker,
                            public agent::ClipboardPlatform,
                            public agent::DrawProvider,
                            public agent::PrivacyScreen,
                            public agent::InputStatter {
 public:
  explicit VdeskPlatform(std::unique_ptr<winplat::Platform> desk);
  ~VdeskPlatform() override;

  std::vector<protocol::Monitor> Monitors() override;
  base::Result<std::unique_ptr<agent::Capturer>> NewCapturer(int screen) override;
  base::Result<std::unique_ptr<agent::Encoder>> NewEncoder(int width, int height, int fps, int kbps) override;
  std::shared_ptr<agent::Injector> Injector() override { return desk_->Injector(); }

  agent::Receiver<agent::Signal> BlockEscapes() override { return desk_->BlockEscapes(); }
  base::Status BlockInput(bool on) override { return desk_->BlockInput(on); }
  bool CanBlock() override { return true; }

  // The desktop's clipboard. Asked when a console's clipboard channel is accepted: from then on the
  // session bar marks the clipboard as shared, as the helper's clipboard relay does.
  std::shared_ptr<agent::Clipboard> Clipboard() override {
    desk_->SetClipShared(true);
    return clip_;
  }

  std::shared_ptr<agent::Drawer> Drawer() override { return desk_->Overlay(); }

  agent::InputStats InputStats() override { return desk_->InputStats(); }

  bool CanPrivacy() override { return winplat::PrivacySupported(); }
  base::Status SetPrivacyScreen(bool on) override { return desk_->PrivacyScreen(on); }

  // Scrolls the screen under the pointer by one wheel notch every interval (direction turning every
  // 200 notches), as a user reading a long page does, so that every picture differs from the last.
  void StartScrolling(std::chrono::milliseconds interval);

  MediaUsage::Totals Usage() const { return usage_->Now(); }
  winplat::Platform& Desk() { return *desk_; }

 private:
  std::unique_ptr<winplat::Platform> desk_;
  std::shared_ptr<agent::Clipboard> clip_ = std::make_shared<winplat::Clipboard>();
  std::shared_ptr<MediaUsage> usage_ = std::make_shared<MediaUsage>();
  std::jthread scroller_;
};

// The layout variable's value for screens of "WxH" separated by ',', side by side from (0, 0), the
// first one primary; empty when a size is not two positive even numbers of at most 8192 joined by 'x'.
std::string VdeskLayout(std::string_view sizes);

}  // namespace agent_host
