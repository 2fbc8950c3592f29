#include "internal/trust/nonce_store.h"

#include <algorithm>

#include "internal/trust/crypto.h"

namespace trust {

NonceStore::NonceStore(const base::Clock& clock) : clock_(clock) {}

void NonceStore::Prune(base::Duration now) {
  // Entries issued "in the future" cannot occur on a monotonic clock; they would stay open.
  std::erase_if(open_, [&](const Entry& e) { return now - e.issued > kNonceLifetime; });
}

Nonce NonceStore::Issue() {
  Nonce n;
  crypto::RandomBytes(n);
  std::lock_guard lk(mu_);
  const base::Duration now = clock_.Mono();
  Prune(now);
  if (open_.size() >= kMaxOpenNonces) open_.pop_front();
  open_.push_back(Entry{n, now});
  return n;
}

bool NonceStore::Consume(std::span<const uint8_t> nonce) {
  std::lock_guard lk(mu_);
  const base::Duration now = clock_.Mono();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (!crypto::ConstantTimeEqual(it->value, nonce)) continue;
    const base::Duration age = now - it->issued;
    open_.erase(it);
    return age >= base::Duration::zero() && age <= kNonceLifetime;
  }
  return false;
}

}  // namespace trust
