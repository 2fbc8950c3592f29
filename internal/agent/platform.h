// What the agent needs from the desktop it serves: the platform every host offers, and the optional
// capabilities it may also implement. The agent finds a capability by asking the platform object (or,
// for the chat and file notices, the user-interface object) whether it implements the interface;
// a capability that is missing, or that answers with none or false, switches its feature off.
//
// Every operation may be called from any of the agent's tasks, concurrently with the others:
// implementations must be safe for concurrent use. Consent, Inventory and NextSample may block (up
// to their time-out or until stopped); everything else must answer promptly, since it is called on
// the signalling loop, the peer connection's callbacks or, for Injector, under the agent's state lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/chan.h"
#include "internal/agent/clipdata.h"
#include "internal/agent/drawer.h"
#include "internal/agent/media.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/protocol/inventory.h"
#include "internal/protocol/monitor.h"

namespace agent {

// The file system and terminal behind the file and term channels, defined beside those channels.
class FileSystem;
class TermStarter;

// The answer to a consent question. Values other than Accepted and TimedOut count as refused.
enum class ConsentResult : int {
  Denied = 0,
  Accepted = 1,
  TimedOut = 2,
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Current processor load in percent. Sampled once a second; must not block.
  virtual double CPU() = 0;
  // Asks the local user to let the operator in. Returns when the user answers, with TimedOut once
  // timeout has passed, and when st is stopped.
  virtual ConsentResult Consent(std::stop_token st, std::string_view operatorName, std::string_view organisation,
                                base::Duration timeout) = 0;
  virtual std::shared_ptr<agent::Injector> Injector() = 0;
  // The screens; the agent treats the list's length n as the screens 0..n-1.
  virtual std::vector<protocol::Monitor> Monitors() = 0;
  virtual base::Result<std::unique_ptr<Capturer>> NewCapturer(int screen) = 0;
  virtual base::Result<std::unique_ptr<Encoder>> NewEncoder(int width, int height, int fps, int kbps) = 0;
  // Not used by the agent; a platform may answer false.
  virtual bool Retry(std::string_view text) = 0;
};

// A platform that captures and encodes elsewhere and hands the agent finished VP8 frames.
class EncodedSource {
 public:
  virtual ~EncodedSource() = default;
  virtual void KeyFrame() = 0;
  struct Sample {
    std::vector<uint8_t> data;
    base::Duration duration{0};
  };
  // The next frame, or nothing when none came within timeout.
  virtual std::optional<Sample> NextSample(base::Duration timeout) = 0;
  virtual void SetVideo(int screen, int fps, int kbps) = 0;
  virtual void StartVideo(int screen, int fps, int kbps) = 0;
  virtual void StopVideo() = 0;
};

class ClipboardPlatform {
 public:
  virtual ~ClipboardPlatform() = default;
  // Null: no clipboard now.
  virtual std::shared_ptr<agent::Clipboard> Clipboard() = 0;
};

class DrawProvider {
 public:
  virtual ~DrawProvider() = default;
  virtual std::shared_ptr<agent::Drawer> Drawer() = 0;
};

class FilesPlatform {
 public:
  virtual ~FilesPlatform() = default;
  virtual std::shared_ptr<FileSystem> Files() = 0;
};

class TermProvider {
 public:
  virtual ~TermProvider() = default;
  virtual std::shared_ptr<TermStarter> Terminal() = 0;
};

class InputBlocker {
 public:
  virtual ~InputBlocker() = default;
  // Signals each time the local user pressed Esc while input was blocked.
  virtual Receiver<Signal> BlockEscapes() = 0;
  virtual base::Status BlockInput(bool on) = 0;
  // Switches blocking on as BlockInput(true) does; a platform whose switch-on waits for its desktop
  // side to hold it gives up that wait at st, and the switch-on fails.
  virtual base::Status BlockInputOn(std::stop_token st) {
    (void)st;
    return BlockInput(true);
  }
  virtual bool CanBlock() = 0;
};

// How blocking ended when it was not the operator's doing. A platform whose desktop side can also
// give up blocking and the privacy screen by itself (the privacy screen could not be shown, or the
// process that blocked is gone) says so for the signal just taken from BlockEscapes.
enum class BlockRelease {
  Escape,  // the local user pressed Esc
  Lost,    // the desktop side switched both off by itself; nobody pressed anything
};

class BlockReleaseCause {
 public:
  virtual ~BlockReleaseCause() = default;
  // Why the last signal on BlockEscapes came; taking it resets the answer to Escape.
  virtual BlockRelease TakeBlockRelease() = 0;
};

class PrivacyScreen {
 public:
  virtual ~PrivacyScreen() = default;
  virtual bool CanPrivacy() = 0;
  virtual base::Status SetPrivacyScreen(bool on) = 0;
  // Shows the privacy screen as SetPrivacyScreen(true) does, giving up a wait for the desktop side
  // at st as BlockInputOn does.
  virtual base::Status PrivacyScreenOn(std::stop_token st) {
    (void)st;
    return SetPrivacyScreen(true);
  }
};

class AllMonitors {
 public:
  virtual ~AllMonitors() = default;
  // Whether screen 16, all screens as one picture, can be captured.
  virtual bool CanCaptureAll() = 0;
};

class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual base::Status Restart(std::string_view mode) = 0;
  virtual std::vector<std::string> RestartModes() = 0;
};

class InventoryPlatform {
 public:
  virtual ~InventoryPlatform() = default;
  // Collects the PC inventory; stops early when st is stopped.
  virtual base::Result<protocol::Inventory> Inventory(std::stop_token st) = 0;
};

// The reasons Unavailable may give that the agent tells apart; anything else is handled as
// no user with the platform's answer in the detail.
inline constexpr std::string_view kUnavailableBusy = "busy";
inline constexpr std::string_view kUnavailableNoUser = "no_user";
inline constexpr std::string_view kUnavailableScreenLocked = "screen_locked";
inline constexpr std::string_view kUnavailableNoConsent = "no_consent";

class Availability {
 public:
  virtual ~Availability() = default;
  struct Answer {
    std::string reason;  // empty: available
    std::string detail;
  };
  virtual Answer Unavailable() = 0;
};

class InputStatter {
 public:
  virtual ~InputStatter() = default;
  virtual agent::InputStats InputStats() = 0;
};

}  // namespace agent
