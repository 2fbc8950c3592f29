// The input desktop as the helper's loops follow it: a thread attached to the desktop that receives
// input can capture the screen and inject input; one attached to another desktop cannot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace winhost {

// An opened desktop; closed when it goes.
class desktop {
 public:
  desktop() = default;
  explicit desktop(uintptr_t h) : h_(h) {}
  ~desktop() { close(); }
  desktop(desktop&& o) noexcept : h_(o.h_) { o.h_ = 0; }
  desktop& operator=(desktop&& o) noexcept;
  desktop(const desktop&) = delete;
  desktop& operator=(const desktop&) = delete;

  explicit operator bool() const { return h_ != 0; }
  uintptr_t handle() const { return h_; }
  // Nothing for an empty desktop.
  void close();
  // The desktop's name (room for 64 UTF-16 units and the terminating zero).
  base::Result<std::string> name() const;

 private:
  uintptr_t h_ = 0;
};

// The desktop that receives input, with all access rights, not inheritable.
base::Result<desktop> openInputDesktop();
// Attaches the calling thread to the desktop.
base::Status setThreadDesktop(const desktop& d);

// The error of a failed system call: "<call>: <system text>" for a nonzero system error code,
// "<call> mislukt" for 0.
base::Error errOr(uint32_t code, std::string_view call);
// The system's text for an error code.
std::string systemErrorText(uint32_t code);

// The desktop one thread follows: the handle of the desktop it is attached to and its name.
class deskFollower {
 public:
  struct Followed {
    std::string name;       // the desktop followed now
    bool switched = false;  // the thread moved to another desktop (always on the first success)
    base::Status err;
  };
  // Moves the calling thread onto the input desktop when that changed.
  Followed follow();
  const std::string& name() const { return name_; }

 private:
  desktop h_;
  std::string name_;
};

// Whether the input desktop is the normal one ("Default"); false when it cannot be read.
bool onDefaultDesktop();

}  // namespace winhost
