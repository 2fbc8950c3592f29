// One session's blocking of the local keyboard and mouse and its privacy screen, with the local user's
// way out: Esc. Three states: free, blocked, private (blocked with the screen hidden).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

  // At the operator's request: block or unblock local input, show or hide the privacy screen. Both
  // return at once: the switching, which may wait for the desktop side to hold it, is done in order on
  // a thread of the state's own, which reports the outcome.
  void set(bool on);
  void setPrivacy(bool on);
  bool privOn();
  bool hasPrivacy() const { return ps_ != nullptr; }
  // Waits until every request made before has been carried out and reported (not on the session's
  // event thread).
  void settle();
  // Stops the Esc watcher and the switching and waits until they have let go of everything; later
  // requests are answered with off. Not to be called from one of the callbacks.
  void finish();

 private:
  struct request {
    bool privacy;
    bool on;
  };
  void ask(request r);
  void switcher(std::stop_token st);
  // A switch-on gives up its wait for the desktop side at st.
  void doSet(bool on, std::stop_token st);
  void doSetPrivacy(bool on, std::stop_token st);
  void answerOff(request r) const { r.privacy ? reportPriv(false) : report(false); }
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
  // What the console was last told, for a request answered without switching (read without mu_, which
  // a switch holds while the desktop side takes it).
  std::atomic<bool> onNow_{false}, privNow_{false};

  // The requests waiting for the switcher, in order; a console that asks more while the desktop side
  // has not taken the first is answered with the state as it is.
  static constexpr size_t kMaxWaiting = 16;
  std::mutex qMu_;
  std::condition_variable_any qCv_;
  std::deque<request> waiting_;
  bool busy_ = false;      // a request is being carried out
  bool noSwitcher_ = false;  // its thread could not be started, or has stopped
  // The session's end came: the end lets go of everything, so nothing more is switched, and every
  // request, waiting or new, is answered with off.
  bool ending_ = false;

  std::jthread switcher_;
  std::jthread watcher_;  // last: stopped and joined first
  std::stop_callback<std::function<void()>> endCb_;
};

}  // namespace agent
