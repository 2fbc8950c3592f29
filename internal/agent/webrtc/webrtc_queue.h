// One thread that runs posted tasks in order: the place where the media library's callbacks, which
// arrive on the library's own threads, are handed over to the session.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/base/loopmark.h"

namespace agent {

class RtcEventQueue {
 public:
  // What a task's owner is told, on the queue's thread, when the task threw: what it threw.
  using Fault = std::function<void(std::string_view what)>;

  // Throws std::system_error when the queue's thread cannot be made.
  RtcEventQueue();
  // Stops the thread after the task that runs now; tasks still queued are dropped. Must not run on the
  // queue's own thread.
  ~RtcEventQueue();
  RtcEventQueue(const RtcEventQueue&) = delete;
  RtcEventQueue& operator=(const RtcEventQueue&) = delete;

  // Queues a task; never blocks. Tasks posted after the queue began stopping are dropped. A task that
  // throws is the queue's last line of defence, never the process's end: the queue tells the task's
  // owner (fault; standard error when there is none) and goes on with the next task.
  void Post(std::function<void()> task, Fault fault = {});
  // Whether the caller runs on the queue's thread.
  bool OnQueueThread() const;
  // Waits until every task posted before this call has run (not from the queue's own thread).
  void Drain();

 private:
  struct Task {
    std::function<void()> run;
    Fault fault;
  };
  void Loop(std::stop_token st);
  static void Run(Task& t);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> tasks_;
  std::thread::id id_;
  // Busy while a task runs: the service's watchdog sees a task that does not return.
  base::LoopMark mark_{"gebeurtenissen"};
  std::jthread thread_;
};

}  // namespace agent
