// The session's media loop: pulls encoded VP8 frames from the platform (or captures and encodes them
// itself when the platform cannot), follows the operator's quality and screen choices, answers key-frame
// requests and hands every frame to the paced track.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>
#include <utility>

#include "internal/agent/media/paced_track.h"
#include "internal/agent/platform.h"
#include "internal/agent/writer.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace agent {

// The loop's waits, in one place so tests can shorten them.
struct mediaLoopTimings {
  base::Duration stopWait = std::chrono::seconds(3);              // stop waits this long for the loop
  base::Duration sampleWait = std::chrono::milliseconds(200);     // one NextSample of an encoded source
  base::Duration retryWait = std::chrono::seconds(1);             // after a capturer or encoder failed to start
  base::Duration captureErrorWait = std::chrono::milliseconds(200);  // after a capture error
  base::Duration unchangedEvery = std::chrono::seconds(1);        // an unchanged picture is still sent this often
};

inline constexpr int kDefaultFPS = 30;
inline constexpr int kDefaultKbps = 2500;

// Owned through a shared_ptr: its task holds a reference too, so that a task still stuck in the
// platform after stop gave up never outlives what it uses.
class mediaLoop : public std::enable_shared_from_this<mediaLoop> {
 public:
  // Starts on the last screen the platform marks primary (0 when none is) and points the platform's
  // injector at it.
  mediaLoop(std::shared_ptr<Platform> p, std::shared_ptr<pacedTrack> track, std::shared_ptr<Writer> out,
            const base::Clock& clock = base::SystemClock(), mediaLoopTimings timings = {});
  // Joins a finished task; never waits for one that stop gave up on (that task holds its own
  // reference, so the loop is only destroyed here once it has finished or never started).
  ~mediaLoop();
  mediaLoop(const mediaLoop&) = delete;
  mediaLoop& operator=(const mediaLoop&) = delete;

  // Runs the loop on a task of its own (once); does nothing after stop. An encoded source is started
  // before it returns, on the caller's thread, so that it has its start before anything the caller
  // tells the platform next. An error when the task's thread could not be made (its text is the
  // system's reason): the source is stopped again and the loop counts as finished.
  base::Status start();
  // fps 1..60 and kbps 200..20000, already clamped by the caller.
  void setRate(int fps, int kbps);
  // Screen 0..15, or 16 for all screens together.
  void setMonitor(int index);
  // A key frame is wanted (picture loss or full intra request from the console).
  void requestKeyFrame() { forceKey_ = true; }
  // Ends the loop and waits until it finished or stopWait passed; a loop that never started is
  // finished at once. Once a wait has given up, later calls return at once. Safe to call more than once.
  void stop();
  // (frames per second, encode milliseconds) of the last full statistics window, to one decimal.
  std::pair<double, double> stats();

  int monitor() const;

 private:
  struct Settings {
    int monitor, fps, kbps;
    bool restart;
  };
  Settings read();
  // The loop itself; returns when stopped. An encoded source was started with `applied` by start.
  void run(std::tuple<int, int, int> applied);
  void runEncoded(EncodedSource& src, std::tuple<int, int, int> applied);
  void runCaptured();
  // Sleeps for d unless the loop is stopped first; false when stopped.
  bool pause(base::Duration d);
  void print(std::string_view text);
  void countFrame(base::Duration encode);

  std::shared_ptr<Platform> p_;
  std::shared_ptr<pacedTrack> track_;
  std::shared_ptr<Writer> out_;
  const base::Clock& clock_;
  const mediaLoopTimings t_;

  mutable std::mutex mu_;
  int fps_ = kDefaultFPS;
  int kbps_ = kDefaultKbps;
  int monitor_ = 0;
  bool restart_ = false;

  std::atomic<bool> forceKey_{false};
  std::stop_source quit_;

  std::mutex finMu_;
  std::condition_variable_any finCv_;
  bool started_ = false;   // the task was started (under finMu_)
  bool finished_ = false;  // run has returned, or the loop was stopped before it started
  bool gaveUp_ = false;    // a stop stopped waiting for a task that had not finished

  std::mutex statMu_;
  int64_t frames_ = 0;
  base::Duration encTotal_{0};
  double lastFPS_ = 0;
  double lastEncMs_ = 0;
  base::Duration statStart_{0};

  std::jthread task_;
};

}  // namespace agent
