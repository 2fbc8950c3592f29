// The supervisor: keeps one helper alive in the active console session, replaces it when the
// console session changes or the helper ends, and hands it the service's commands.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/loopmark.h"
#include "internal/host/ipc/records.h"
#include "internal/host/winhost/service/helperproc.h"

namespace winhost {

class Log;
class hostPlatform;
class killJob;

inline constexpr base::Duration kSupervisorTick = std::chrono::seconds(2);
inline constexpr base::Duration kLaunchBackoffFirst = std::chrono::seconds(1);
inline constexpr base::Duration kLaunchBackoffMax = std::chrono::seconds(30);
// How long a killed helper is waited for.
inline constexpr base::Duration kHelperStopWait = std::chrono::seconds(5);
inline constexpr size_t kSupervisorCommands = 4;

// Session id meaning that no session is attached to the console.
inline constexpr uint32_t kNoSession = 0xFFFFFFFFu;

class supervisor {
 public:
  using launchFunc = std::function<base::Result<std::shared_ptr<supervisedHelper>>(uint32_t session)>;

  // exe, job and plat serve the real launch; log is required.
  supervisor(std::string exe, std::shared_ptr<Log> log, std::shared_ptr<killJob> job,
             std::shared_ptr<hostPlatform> plat);

  // What tests replace: the console session, the launch, the platform's attachment and the clock.
  std::function<uint32_t()> consoleSession;
  launchFunc launch;
  std::function<void(std::shared_ptr<hostcore::Helper>)> attach;
  const base::Clock* clock = &base::SystemClock();

  // The control loop's ways in; none of them waits.
  // Asks for a look at once; merged with one that still waits.
  void kick();
  // Queues a command for the current helper; false when four wait already (it is dropped).
  bool command(ipc::Command cmd);
  // Asks the supervisor to end.
  void stop();
  // Set when run has returned, with no helper left attached.
  onceSignal& done() { return done_; }

  // The supervisor's task.
  void run();

 private:
  // What the control loop and the helpers' end signals share with the task; outlives the
  // supervisor for a helper that ends late.
  struct inbox {
    std::mutex mu;
    std::condition_variable_any cv;
    bool kicked = false;
    bool stopped = false;
    std::deque<ipc::Command> cmds;
    void wake() {
      { std::lock_guard g(mu); }
      cv.notify_all();
    }
  };

  void stopHelper(std::shared_ptr<supervisedHelper>& cur);

  const std::string exe_;
  const std::shared_ptr<Log> log_;
  const std::shared_ptr<killJob> job_;
  const std::shared_ptr<hostPlatform> plat_;
  const std::shared_ptr<inbox> in_ = std::make_shared<inbox>();
  onceSignal done_;
  // Busy from each wake-up to the next wait (its tick at the latest): the service's watchdog sees a
  // round that does not end.
  base::LoopMark mark_{"supervisor"};
};

}  // namespace winhost
