// The limit of a session's end.
//
// A session's end waits: for the server to take its end, for the session log, for the screen source to stop,
// for the console to take the bye, and for the media library: webrtcbin's answers, the decoders' pad stream
// locks, the pipeline's change to NULL, the connection's own threads. Each of those waits has a limit of its
// own where one can be put (a timed try of a lock, a join that gives up), and the whole end has
// kTeardownLimit from its begin, the moment its immediate part runs. An end that does not finish within it
// has hung, most likely in the library, whose threads may still use what the connection holds: that is kept,
// one line says where it hung, and the process ends with kTeardownExitCode, so that the service manager's
// restart on failure brings the service back. The session's record (the server's end, its log entry, "De
// sessie is beëindigd") is written before any wait on the screen source or the library begins.
//
// The watch is a thread of the process's own: it ends the process when a watched teardown passes its
// deadline without a wait of ours noticing (a change of state that the library does not give back). The
// watch and the waits decide under one lock whether a teardown hung: once one of them has, nothing of that
// teardown counts as finished.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/agent/writer.h"
#include "internal/base/error.h"

namespace agent {

// A session's end, from its begin to its last wait on the media library. What nests in it, in this order:
// the server's end (its own limit, 2 s, the wait for the run's send lock included), the session log and the
// notices (local: milliseconds), the screen source's stop (3 s), an upload's removal (1 s), the bye's flush
// (1 s), and the connection's close: webrtcbin's answers (up to 10 s, but never into the close's last
// kTeardownReserve), then the close's joins and stream locks, by the deadline. At the worst 7 s go before the
// close, which leaves webrtcbin's answers 6 s; their wait ends at least 10 s after the end's begin either way
// (an end that a stopping service begins outlasts the service's 5-s wait for its network task).
inline constexpr std::chrono::steady_clock::duration kTeardownLimit = std::chrono::seconds(15);
// What the close keeps of the limit for its steps after webrtcbin's answers: the joins of its own threads
// (the bus thread looks at its stop every 100 ms) and the pad stream locks, which a thread that moves lets go
// within milliseconds.
inline constexpr std::chrono::steady_clock::duration kTeardownReserve = std::chrono::seconds(2);
// The process's exit code after a teardown that hung (3 is a rollback's, 4 a service thread that could not
// start).
inline constexpr int kTeardownExitCode = 5;

// One session's teardown, watched from its construction (the end's begin) until it finishes or is destroyed.
// Its waits run on the thread that holds a Scope of it.
class Teardown {
 public:
  // out gets the line when it hangs.
  explicit Teardown(std::shared_ptr<Writer> out, std::chrono::steady_clock::duration limit = kTeardownLimit);
  ~Teardown();
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;

  // Makes td the calling thread's teardown (Current) while it lives: the waits of the media layer there end
  // by its deadline.
  class Scope {
   public:
    explicit Scope(Teardown& td);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Teardown* outer_;
  };

  // Where the teardown is now: the line names it should it hang there.
  void Step(std::string_view where);
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  // A wait of the teardown gave up at where: the teardown hung. The line (unless the watch has said it
  // already), and the process ends; in the service this does not return. What the library's threads use is
  // the caller's to keep first.
  void Hung(std::string_view where);
  // The teardown is over: true when it finished in time (the watch no longer looks at it); a teardown given
  // up (by the watch or by a wait) is not over, and in the service this then does not return either.
  bool Finish();

  // The teardown that runs on the calling thread, or null.
  static Teardown* Current();

 private:
  friend struct TeardownWatch;
  const std::shared_ptr<Writer> out_;
  const std::chrono::steady_clock::time_point begun_, deadline_;
  // Under the watch's lock.
  std::string where_;
  bool hung_ = false;
};

// Starts the process's watch once; the system's refusal of its thread as an error (a later call tries again).
base::Status StartTeardownWatch();

namespace testing {
// What the process does after a hung teardown, in place of ending with kTeardownExitCode; with it in place, a
// teardown given up returns from Hung and Finish.
void SetTeardownExit(std::function<void()> f);
}  // namespace testing

}  // namespace agent
