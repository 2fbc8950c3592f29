// One-time nonces that this host hands out for session descriptors to name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include "internal/base/clock.h"

namespace trust {

// How long an issued nonce can be spent, and how many may be open at once.
inline constexpr base::Duration kNonceLifetime = std::chrono::seconds(60);
inline constexpr size_t kMaxOpenNonces = 16;
inline constexpr size_t kNonceSize = 32;

using Nonce = std::array<uint8_t, kNonceSize>;

// Issues nonces and spends each at most once. Ages are measured on the clock's monotonic time, so a
// step of the wall clock neither expires open nonces early nor keeps them alive. Safe to share
// between threads.
class NonceStore {
 public:
  // The store reads time from clock, which must outlive it.
  explicit NonceStore(const base::Clock& clock = base::SystemClock());

  NonceStore(const NonceStore&) = delete;
  NonceStore& operator=(const NonceStore&) = delete;

  // A fresh random nonce; when the store is full the oldest open nonce is dropped to make room.
  Nonce Issue();

  // Whether nonce was open and at most kNonceLifetime old. A nonce that is found is removed
  // whatever the answer, so it can never be spent twice.
  bool Consume(std::span<const uint8_t> nonce);

 private:
  struct Entry {
    Nonce value;
    base::Duration issued;  // monotonic
  };
  void Prune(base::Duration now);  // with mu_ held

  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::deque<Entry> open_;
};

// A store on the system clock.
inline std::unique_ptr<NonceStore> NewNonceStore() { return std::make_unique<NonceStore>(); }

}  // namespace trust
