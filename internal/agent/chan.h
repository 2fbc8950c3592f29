// A small thread-safe queue between tasks: a platform fills it without waiting, the agent takes
// from it and can be stopped while it waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/clock.h"

namespace agent {

// The value of a stream that only signals.
struct Signal {
  bool operator==(const Signal&) const = default;
};

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v unless the queue is full or closed; never waits.
  bool TrySend(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // After Close, receivers drain what is queued and then get nothing.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return PopLocked();
  }

  // Waits for a value; nothing when stopped or when the queue is closed and empty.
  std::optional<T> Recv(std::stop_token st) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, st, [&] { return !q_.empty() || closed_; });
    return PopLocked();
  }

  // As Recv, waiting at most d on clock.
  std::optional<T> RecvFor(const base::Clock& clock, std::stop_token st, base::Duration d) {
    std::unique_lock lk(mu_);
    clock.WaitFor(lk, cv_, st, d, [&] { return !q_.empty() || closed_; });
    return PopLocked();
  }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    return v;
  }

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// The receiving side of a Chan, as the agent is handed it. An empty Receiver stands for "no such
// stream": Recv on it gives nothing (at once when the caller is stopped, else after waiting).
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Chan<T>> c) : c_(std::move(c)) {}
  explicit operator bool() const { return c_ != nullptr; }

  std::optional<T> TryRecv() const { return c_ ? c_->TryRecv() : std::nullopt; }
  // Without a stream this waits until stopped: a missing stream never delivers.
  std::optional<T> Recv(std::stop_token st) const {
    if (c_) return c_->Recv(st);
    std::mutex mu;
    std::unique_lock lk(mu);
    std::condition_variable_any cv;
    cv.wait(lk, st, [] { return false; });
    return std::nullopt;
  }
  std::optional<T> RecvFor(const base::Clock& clock, std::stop_token st, base::Duration d) const {
    if (c_) return c_->RecvFor(clock, st, d);
    clock.Sleep(d, st);
    return std::nullopt;
  }

 private:
  std::shared_ptr<Chan<T>> c_;
};

}  // namespace agent
