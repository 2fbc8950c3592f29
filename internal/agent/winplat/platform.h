// The desktop platform of the per-session helper: monitors, capture, VP8 encoding, input injection,
// input blocking, the pointer overlay and the privacy screen. The helper makes one with New at start-up and keeps it for its whole life.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "internal/agent/chan.h"
#include "internal/agent/media.h"
#include "internal/agent/winplat/injector.h"
#include "internal/agent/winplat/overlay.h"
#include "internal/base/error.h"
#include "internal/protocol/monitor.h"

namespace winplat {

// Environment variables read by New: the VP8 speed setting (-16..16, default 8) and static
// threshold (0..10000, default 1) of every encoder.
inline constexpr const char* kEnvCpuUsed = "BRINDLEMARK_VP8_CPUUSED";
inline constexpr const char* kEnvStatic = "BRINDLEMARK_VP8_STATIC";

class Platform {
 public:
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The screens in table order, indexes 0..15; never the all-screens index.
  std::vector<protocol::Monitor> Monitors();
  // A capture of screen index (0..15, or 16 for all screens as one picture).
  base::Result<std::unique_ptr<agent::Capturer>> NewCapturer(int index);
  base::Result<std::unique_ptr<agent::Encoder>> NewEncoder(int width, int height, int fps, int kbps);
  std::shared_ptr<agent::Injector> Injector() { return inj_; }
  // What the injector has handed the system since the process started.
  agent::InputStats InputStats();
  // Blocks or releases the local keyboard and mouse; injected input always passes.
  base::Status BlockInput(bool on);
  // A signal each time the local user ended blocking with Esc (at most one waits).
  agent::Receiver<agent::Signal> BlockEscapes();
  // Shows or hides the privacy screen over every monitor (kept out of capture).
  base::Status PrivacyScreen(bool on);
  // The pointer overlay on which the operator draws.
  std::shared_ptr<overlay> Overlay() { return overlay_; }

  // The session bar and the chat window, on the UI thread that StartBarUI starts (the helper calls it
  // once). Until it has started, every operation but SetClipShared does nothing.
  base::Status StartBarUI();
  // Shows the bar with the viewer's name and a clock from 0.
  void ShowBar(std::string_view name);
  // A short notice in the bar for 15 s.
  void FileNote(std::string_view text);
  // Hides the bar.
  void SessionEnded(std::string_view reason);
  // Chat with name as the partner: the chat window is emptied and titled for it.
  void ChatStart(std::string_view name);
  // One message of the partner, shown in the chat window without taking the focus.
  void ChatShow(std::string_view text);
  void ChatStop();
  // The lines the local user typed (at most 8 wait); empty before the UI started.
  agent::Receiver<std::string> ChatInput();
  // A signal when the local user asks to end the session (at most one waits); empty before the UI started.
  agent::Receiver<agent::Signal> EndRequests();
  // The clipboard-shared mark in the bar, also before the UI started.
  void SetClipShared(bool on);

  int CpuUsed() const { return cpuUsed_; }
  int StaticThreshold() const { return staticTh_; }

 private:
  friend std::unique_ptr<Platform> New();
  Platform() = default;

  base::Status startUI(bool barOnly);
  bool ui();
  void uiEvents(std::stop_token st);
  void takeChat();

  std::mutex mu_;  // capture opening together with monitor enumeration
  std::shared_ptr<injector> inj_ = std::make_shared<injector>();
  std::shared_ptr<overlay> overlay_ = std::make_shared<overlay>();
  int cpuUsed_ = 8;
  int staticTh_ = 1;

  // The user interface's queues and partner, under uiMu_; the event task is their only writer.
  std::mutex uiMu_;
  bool uiOn_ = false;
  bool uiBar_ = false;
  std::string chatWho_;
  std::shared_ptr<agent::Chan<std::string>> chatIn_;
  std::shared_ptr<agent::Chan<agent::Signal>> endCh_, closeCh_, elevCh_;
  std::jthread uiTask_;  // last: stopped and joined first
};

// Sets DPI awareness, reads the monitors once and the encoder settings from the environment.
// Never fails.
std::unique_ptr<Platform> New();

// A decimal integer: an optional sign and digits, nothing else; none when it does not parse or
// lies outside lo..hi.
std::optional<int> ParseBounded(std::string_view text, int lo, int hi);

// The Esc watcher's wait per round, shortened by tests.
void SetEscWatchSlice(std::chrono::milliseconds slice);

}  // namespace winplat
