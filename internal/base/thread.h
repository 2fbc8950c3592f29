// Starting a thread as a value. The system may refuse a thread (a task limit, memory), which std::jthread
// reports by throwing std::system_error; a refusal is an error for the caller to answer (a session that
// ends, a request that is refused), never an exception that ends the process.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/error.h"

namespace base {

// The thread running f(args...), or the system's refusal; the error's text is the system's reason.
template <class F, class... Args>
Result<std::jthread> StartThread(F&& f, Args&&... args) {
  try {
    return std::jthread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return Fail(e.code().message());
  }
}

}  // namespace base
