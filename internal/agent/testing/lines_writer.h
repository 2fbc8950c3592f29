// The agent's output as a test sees it: everything written, in order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/agent/writer.h"

namespace agent::testing {

class LinesWriter final : public Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard g(mu_);
    text_ += text;
  }
  std::string Text() const {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace agent::testing
