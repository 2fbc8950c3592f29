// One session's blocking of the local keyboard and mouse and its privacy screen, with the local user's
// way out: Esc. Three states: free, blocked, private (blocked with the screen hidden).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "internal/agent/platform.h"

namespace agent {

inline constexpr std::string_view kBlockOnNote =
    "ZEPHORIN heeft uw muis en toetsenbord even geblokkeerd. Druk op Esc om ze terug te krijgen.";
inline constexpr std::string_view kBlockOffNote = "U kunt uw muis en toetsenbord weer gebruiken";
inline constexpr std::string_view kPrivacyOnNote =
    "ZEPHORIN heeft uw scherm even afgeschermd en uw muis en toetsenbord geblokkeerd. Druk op Esc om alles "
    "terug te krijgen.";
inline constexpr std::string_view kPrivacyOffNote = "Uw scherm is niet meer afgeschermd";
inline constexpr std::string_view kEscBlockNote = "U heeft uw muis en toetsenbord teruggenomen";
inline constexpr std::string_view kEscPrivacyNote = "U heeft uw scherm, muis en toetsenbord teruggenomen";

// What the block state tells the session. Every callback may be left empty.
struct blockCallbacks {
  std::function<void(std::string_view)> note;  // a notice for the user at the PC
  std::function<void(bool)> report;            // the blocking state, to the console
  std::function<void(bool)> reportPriv;        // the privacy state, to the console
  std::function<void(std::string_view)> logPriv;  // a session-log entry "privacymodus" with this detail
};

class blockState {
 public:
  // ps may be null (no privacy screen). Esc signals left
  // over from before are dropped, then the Esc watcher starts; it runs until the session's end (end) or
  // the state's destruction, and then lets go of whatever is still blocked or hidden.
  blockState(std::shared_ptr<InputBlocker> b, std::shared_ptr<PrivacyScreen> ps, blockCallbacks cb,
             std::stop_token end);
  ~blockState();
  blockState(const blockState&) = delete;
  blockState& operator=(const blockState&) = delete;

  // At the operator's request: block or unblock local input, show or hide the privacy screen.
  void set(bool on);
  void setPrivacy(bool on);
  bool privOn();
  bool hasPrivacy() const { return ps_ != nullptr; }
  // Stops the Esc watcher and waits until it has let go of everything; later requests to switch on
  // are answered with off. Not to be called from one of the callbacks.
  void finish();

 private:
  void watch(std::stop_token st);
  void onEscape();
  void atEnd();
  void note(std::string_view t) const { if (cb_.note) cb_.note(t); }
  void report(bool on) const { if (cb_.report) cb_.report(on); }
  void reportPriv(bool on) const { if (cb_.reportPriv) cb_.reportPriv(on); }
  void logPriv(std::string_view t) const { if (cb_.logPriv) cb_.logPriv(t); }

  const std::shared_ptr<InputBlocker> b_;
  const std::shared_ptr<PrivacyScreen> ps_;
  const blockCallbacks cb_;
  Receiver<Signal> escapes_;

  std::mutex mu_;
  bool on_ = false;
  bool priv_ = false;
  bool ended_ = false;  // the session's end was handled: nothing switches on again

  std::jthread watcher_;  // last: stopped and joined first
  std::stop_callback<std::function<void()>> endCb_;
};

}  // namespace agent
