// A mutex that processes share by name: "Global\<name>" for all accounts of the PC, "Local\<name>" for
// the calling user. A holder that ends without releasing it gives it up (the next wait reports it
// abandoned or simply acquired).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/error.h"

namespace devkey {

class NamedMutex {
 public:
  enum class Wait { kAcquired, kAbandoned, kTimeout };

  // Creates or opens the mutex, not owned.
  static base::Result<std::unique_ptr<NamedMutex>> Create(std::u16string_view name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits at most timeout for ownership; an error when the wait itself failed.
  base::Result<Wait> WaitFor(std::chrono::milliseconds timeout);
  // Gives up ownership taken by WaitFor.
  void Release();

 private:
  explicit NamedMutex(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

}  // namespace devkey
