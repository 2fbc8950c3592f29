// A holder of a P-256 key that proves who we are: the device key, or the attended mode's own key.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

class Signer {
 public:
  virtual ~Signer() = default;
  // The public key as DER SubjectPublicKeyInfo.
  virtual std::vector<uint8_t> SPKI() const = 0;
  // ECDSA P-256 over SHA-256 of the context text, one zero byte and the message; 64 bytes, r then s,
  // each 32 bytes big-endian.
  virtual Result<std::vector<uint8_t>> Sign(std::string_view context, std::span<const uint8_t> message) = 0;
};

}  // namespace base
