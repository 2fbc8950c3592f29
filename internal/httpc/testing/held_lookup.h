// A name lookup for tests that answers only when the test says so: a lookup that takes as long as
// the test wants, longer than any time limit if need be.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpc/lookup.h"

namespace httpc::testing {

class HeldLookup {
 public:
  // Whatever still waits is answered, as a late lookup would be.
  ~HeldLookup() { Answer(); }

  Lookup Fn() const {
    return [s = s_](const std::string&, std::function<void(base::Result<std::vector<std::string>>)> done) {
      std::lock_guard g(s->mu);
      s->waiting.push_back(std::move(done));
      ++s->asked;
    };
  }
  int Asked() const {
    std::lock_guard g(s_->mu);
    return s_->asked;
  }
  // Answers every lookup that waits with these addresses.
  void Answer(const std::vector<std::string>& addrs = {"127.0.0.1"}) {
    std::vector<std::function<void(base::Result<std::vector<std::string>>)>> now;
    {
      std::lock_guard g(s_->mu);
      now.swap(s_->waiting);
    }
    for (auto& done : now) done(addrs);
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::function<void(base::Result<std::vector<std::string>>)>> waiting;
    int asked = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace httpc::testing
