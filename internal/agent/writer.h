// A sink for the agent's console lines (status lines, session-log lines).
#pragma once

#include <memory>
#include <string_view>

namespace agent {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes text as given (a caller writes whole lines). Must be safe to call from any thread.
  virtual void Write(std::string_view text) = 0;
};

// A writer that drops everything.
std::shared_ptr<Writer> DiscardWriter();

}  // namespace agent
