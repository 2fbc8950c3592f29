// What the helper shows and keeps on the user's desktop besides capture and input: the session
// bar with its chat window, the drawing overlay, the privacy screen, the bar's clipboard mark and
// the clipboard itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/chan.h"
#include "internal/agent/clipdata.h"
#include "internal/base/error.h"

namespace winplat {
class Platform;
}

namespace winhost {

class helperUI {
 public:
  virtual ~helperUI() = default;
  // Starts the session window in bar-only mode.
  virtual base::Status StartBarUI() = 0;
  virtual void ShowBar(std::string_view text) = 0;
  virtual void FileNote(std::string_view text) = 0;
  // Hides the bar (and closes the chat).
  virtual void SessionEnded(std::string_view reason) = 0;
  virtual void ChatStart(std::string_view partner) = 0;
  virtual void ChatShow(std::string_view text) = 0;
  virtual void ChatStop() = 0;
  // Lines the local user typed in the chat window, and end requests from the bar.
  virtual agent::Receiver<std::string> ChatInput() = 0;
  virtual agent::Receiver<agent::Signal> EndRequests() = 0;
  virtual void SetClipShared(bool on) = 0;
  virtual base::Status PrivacyScreen(bool on) = 0;
  virtual void DrawPoint(int x, int y, int colour) = 0;
  virtual void DrawLine(std::span<const int64_t> pts, int colour) = 0;
  virtual void DrawClear() = 0;
  virtual std::shared_ptr<agent::Clipboard> Clipboard() = 0;
};

// The desktop side on the user's desktop: the platform's session bar and chat window, its pointer
// overlay and privacy screen, and the given clipboard. The operator's chat lines and privacy changes
// are also written as one line each to standard output (never their content); drawing, which comes
// many times a second, only draws. The platform must outlive it.
class desktopUI final : public helperUI {
 public:
  desktopUI(winplat::Platform& desk, std::shared_ptr<agent::Clipboard> clipboard);

  base::Status StartBarUI() override;
  void ShowBar(std::string_view text) override;
  void FileNote(std::string_view text) override;
  void SessionEnded(std::string_view reason) override;
  void ChatStart(std::string_view partner) override;
  void ChatShow(std::string_view text) override;
  void ChatStop() override;
  agent::Receiver<std::string> ChatInput() override;
  agent::Receiver<agent::Signal> EndRequests() override;
  void SetClipShared(bool on) override;
  base::Status PrivacyScreen(bool on) override;
  void DrawPoint(int x, int y, int colour) override;
  void DrawLine(std::span<const int64_t> pts, int colour) override;
  void DrawClear() override;
  std::shared_ptr<agent::Clipboard> Clipboard() override { return clip_; }

 private:
  winplat::Platform& desk_;
  std::shared_ptr<agent::Clipboard> clip_;
};

// The desktop side without windows: it keeps the state, succeeds (the privacy screen only when
// allowed), and writes one line per change to standard output, never clipboard content; drawing
// only changes the state.
class headlessUI final : public helperUI {
 public:
  // Without a clipboard it keeps one item in memory.
  explicit headlessUI(std::shared_ptr<agent::Clipboard> clipboard = nullptr);

  base::Status StartBarUI() override;
  void ShowBar(std::string_view text) override;
  void FileNote(std::string_view text) override;
  void SessionEnded(std::string_view reason) override;
  void ChatStart(std::string_view partner) override;
  void ChatShow(std::string_view text) override;
  void ChatStop() override;
  agent::Receiver<std::string> ChatInput() override;
  agent::Receiver<agent::Signal> EndRequests() override;
  void SetClipShared(bool on) override;
  base::Status PrivacyScreen(bool on) override;
  void DrawPoint(int x, int y, int colour) override;
  void DrawLine(std::span<const int64_t> pts, int colour) override;
  void DrawClear() override;
  std::shared_ptr<agent::Clipboard> Clipboard() override { return clip_; }

  // For tests: the person at the PC clicks the end button or types a chat line; the bar cannot
  // start; the privacy screen can be shown.
  void PressEnd();
  void TypeChat(std::string line);
  void FailBar(bool fail);
  void AllowPrivacy(bool allow);

  struct State {
    bool barStarted = false, barShown = false, chatOpen = false, privacy = false, clipShared = false;
    int barStarts = 0;
    std::string barText, note, partner;
    std::vector<std::string> chatLines;
    int strokes = 0;
    bool ring = false;
  };
  State state();

 private:
  std::mutex mu_;
  State st_;
  bool failBar_ = false, allowPrivacy_ = false;
  std::shared_ptr<agent::Chan<std::string>> chatIn_ = std::make_shared<agent::Chan<std::string>>(8);
  std::shared_ptr<agent::Chan<agent::Signal>> endCh_ = std::make_shared<agent::Chan<agent::Signal>>(1);
  std::shared_ptr<agent::Clipboard> clip_;
};

}  // namespace winhost
