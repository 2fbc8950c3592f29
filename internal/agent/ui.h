// What the agent tells the local user, and what the user can ask of it. A user-interface object may
// also implement ChatUI and FileNotifier; the agent looks for them when it needs them.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/chan.h"

namespace agent {

class UI {
 public:
  virtual ~UI() = default;
  // Shows the six-digit check code of the attended mode.
  virtual void CheckCode(std::string_view code) = 0;
  // Signals each time the local user asks to end the running session; empty when this interface
  // offers no such request.
  virtual Receiver<Signal> EndRequests() = 0;
  virtual void SessionEnded(std::string_view reason) = 0;
  // The console's certificate was checked and the session is live.
  virtual void SessionStarted(std::string_view operatorName, std::string_view organisation) = 0;
  // One status line for the user.
  virtual void Status(std::string_view text) = 0;
};

// The user interface of a host that has none: every call does nothing.
class noUI final : public UI {
 public:
  void CheckCode(std::string_view) override {}
  Receiver<Signal> EndRequests() override { return {}; }
  void SessionEnded(std::string_view) override {}
  void SessionStarted(std::string_view, std::string_view) override {}
  void Status(std::string_view) override {}
};

class ChatUI {
 public:
  virtual ~ChatUI() = default;
  // The lines the local user typed.
  virtual Receiver<std::string> ChatInput() = 0;
  // Whether a chat window can be shown now; a chat channel is refused while it is false.
  virtual bool ChatReady() = 0;
  virtual void ChatShow(std::string_view text) = 0;
  virtual void ChatStart(std::string_view operatorLabel) = 0;
  virtual void ChatStop() = 0;
};

class FileNotifier {
 public:
  virtual ~FileNotifier() = default;
  // A short notice for the local user.
  virtual void FileNote(std::string_view text) = 0;
};

}  // namespace agent
