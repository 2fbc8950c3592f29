// The outcome of one run of the agent, and the holder that the run's tasks set it through.
#pragma once

#include <atomic>

namespace agent {

enum class Result : int {
  // Finished normally: an offer was accepted, a refusal was final, or the run closed itself to fetch
  // a fresh bundle. The caller connects again soon.
  Normal = 0,
  // The connection failed or was lost.
  ConnectionFailed = 1,
  // The server sent no bundle or an invalid one, reported the agent unsupported, or no key could be made.
  Permanent = 2,
};

// Starts at ConnectionFailed; the last value set wins, whichever task sets it.
class ResultState {
 public:
  void Set(Result r) { v_.store(r, std::memory_order_release); }
  Result Get() const { return v_.load(std::memory_order_acquire); }

 private:
  std::atomic<Result> v_{Result::ConnectionFailed};
};

}  // namespace agent
