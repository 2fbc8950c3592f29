#include "internal/agent/webrtc/webrtc_queue.h"

#include <future>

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
  started.wait();
}

RtcEventQueue::~RtcEventQueue() {
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

void RtcEventQueue::Post(std::function<void()> task) {
  {
    std::lock_guard g(mu_);
    if (thread_.get_stop_token().stop_requested()) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

bool RtcEventQueue::OnQueueThread() const { return std::this_thread::get_id() == id_; }

void RtcEventQueue::Drain() {
  std::promise<void> done;
  auto f = done.get_future();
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
    task();
    task = nullptr;
    lk.lock();
  }
}

}  // namespace agent
