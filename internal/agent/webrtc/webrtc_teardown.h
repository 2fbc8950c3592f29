// The limit of a session's teardown.
//
// A session's end waits for the media library: for webrtcbin's answers, for the decoders' pad stream locks,
// for the pipeline's change to NULL, for the connection's own threads. Each of those waits has a limit of its
// own where the library lets one be put (a timed try of a lock, a join that gives up), and the whole
// teardown has kTeardownLimit from its begin. A teardown that does not finish within it has hung in the
// library, whose threads may still use what the connection holds: that is kept, one line says where it hung,
// and the process ends with kTeardownExitCode, so that the service manager's restart on failure brings the
// service back. The session's record (its log entry, the server's end, "De sessie is beëindigd") is written
// before any of those waits begins.
//
// The watch is a thread of the process's own: it ends the process when a watched teardown passes its
// deadline without a wait of ours noticing (a change of state that the library does not give back).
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

// A session's end, from its begin to its last wait on the media library: webrtcbin's answers may take up
// to 10 s of it (the close's wait for them), the bye's flush 1 s, an upload's removal 1 s; the rest is
// milliseconds.
inline constexpr std::chrono::steady_clock::duration kTeardownLimit = std::chrono::seconds(15);
// The process's exit code after a teardown that hung (3 is a rollback's, 4 a service thread that could not
// start).
inline constexpr int kTeardownExitCode = 5;

// One teardown, watched from its construction to its destruction, on the thread that does its waits.
class Teardown {
 public:
  // out gets the line when it hangs.
  explicit Teardown(std::shared_ptr<Writer> out, std::chrono::steady_clock::duration limit = kTeardownLimit);
  ~Teardown();
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;

  // Where the teardown is now: the line names it should it hang there.
  void Step(std::string_view where);
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  // A wait of the teardown gave up at where: the line, and the process ends (what its threads use is the
  // caller's to keep first).
  void Hung(std::string_view where);

  // The teardown that runs on the calling thread, or null.
  static Teardown* Current();

 private:
  friend struct TeardownWatch;
  const std::shared_ptr<Writer> out_;
  const std::chrono::steady_clock::time_point begun_, deadline_;
  std::string where_;  // under the watch's lock
  Teardown* outer_;    // the thread's teardown before this one
};

// Starts the process's watch once; the system's refusal of its thread as an error (a later call tries again).
base::Status StartTeardownWatch();

namespace testing {
// What the process does after a hung teardown, in place of ending with kTeardownExitCode.
void SetTeardownExit(std::function<void()> f);
}  // namespace testing

}  // namespace agent
