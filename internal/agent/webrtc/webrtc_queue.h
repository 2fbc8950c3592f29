// One thread that runs posted tasks in order: the place where the media library's callbacks, which
// arrive on the library's own threads, are handed over to the session.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace agent {

class RtcEventQueue {
 public:
  RtcEventQueue();
  // Stops the thread after the task that runs now; tasks still queued are dropped. Must not run on the
  // queue's own thread.
  ~RtcEventQueue();
  RtcEventQueue(const RtcEventQueue&) = delete;
  RtcEventQueue& operator=(const RtcEventQueue&) = delete;

  // Queues a task; never blocks. Tasks posted after the queue began stopping are dropped.
  void Post(std::function<void()> task);
  // Whether the caller runs on the queue's thread.
  bool OnQueueThread() const;
  // Waits until every task posted before this call has run (not from the queue's own thread).
  void Drain();

 private:
  void Loop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id id_;
  std::jthread thread_;
};

}  // namespace agent
