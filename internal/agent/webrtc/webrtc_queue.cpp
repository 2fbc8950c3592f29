/*
 * Runs posted tasks one at a time, in posting order, on a single jthread. Post appends under mu_
 * and wakes the loop. Loop pops one task and runs it without the lock, between LoopMark Busy and
 * Idle. Run turns a throw into a call to the task's fault handler, or a line on standard error.
 * The destructor requests stop, and Loop then drops what is queued.
 */
#include "internal/agent/webrtc/webrtc_queue.h"

#include <cstdio>
#include <exception>
#include <future>
#include <string>

namespace agent {

RtcEventQueue::RtcEventQueue() {
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::jthread([this, &ready](std::stop_token st) {
    {
      std::lock_guard g(mu_);
      id_ = std::this_thread::get_id();
    }
    ready.set_value();
    Loop(st);
  });
  // The wait makes sure id_ is set before construction ends, so OnQueueThread answers correctly at
  // once; it also keeps the local promise alive while the thread uses it.
  started.wait();
}

RtcEventQueue::~RtcEventQueue() {
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

void RtcEventQueue::Post(std::function<void()> task, Fault fault) {
  {
    std::lock_guard g(mu_);
    if (thread_.get_stop_token().stop_requested()) return;
    tasks_.push_back(Task{std::move(task), std::move(fault)});
  }
  cv_.notify_one();
}

bool RtcEventQueue::OnQueueThread() const { return std::this_thread::get_id() == id_; }

void RtcEventQueue::Drain() {
  std::promise<void> done;
  auto f = done.get_future();
  // This works only because tasks run in order: the marker runs after everything posted before it.
  Post([&done] { done.set_value(); });
  f.wait();
}

void RtcEventQueue::Loop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, st, [this] { return !tasks_.empty(); });
    if (st.stop_requested()) {
      auto dropped = std::move(tasks_);
      lk.unlock();
      return;  // the dropped tasks are destroyed without the lock held
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    mark_.Busy();
    Run(task);
    // Destroys the finished task and its captures before marking idle, still without the lock.
    task = Task{};
    mark_.Idle();
    lk.lock();
  }
}

void RtcEventQueue::Run(Task& t) {
  std::string what;
  try {
    t.run();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "onbekende uitzondering";
  }
  if (t.fault) {
    try {
      t.fault(what);
      return;
    } catch (const std::exception& e) {
      what += std::string("; daarna: ") + e.what();
    } catch (...) {
      what += "; daarna: onbekende uitzondering";
    }
  }
  std::fprintf(stderr, "gebeurtenissen: een taak faalde: %s\n", what.c_str());
}

}  // namespace agent
