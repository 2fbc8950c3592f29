// ECDSA P-256 public keys in their one canonical SubjectPublicKeyInfo form (91 bytes of DER).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <openssl/types.h>
#include <span>

#include "internal/base/error.h"
#include "internal/protocol/b64.h"

namespace protocol {

inline constexpr size_t kP256SPKILen = 91;
inline constexpr size_t kMaxSPKILen = 512;

extern const base::Error ErrSPKILength;        // "SPKI heeft een ongeldige lengte"
extern const base::Error ErrSPKIUnparsable;    // "SPKI is niet te parseren"
extern const base::Error ErrSPKINotP256;       // "SPKI is geen ECDSA P-256-sleutel"
extern const base::Error ErrSPKINotCanonical;  // "SPKI is niet in de vaste codering"

// A parsed P-256 public key. Copies share the key object, which is only read after parsing.
struct P256PublicKey {
  Bytes spki;                   // the canonical DER SubjectPublicKeyInfo it came from
  std::array<uint8_t, 32> x{};  // the point's coordinates, big-endian
  std::array<uint8_t, 32> y{};

  // The key object for signature checks. It is made on first use: most parsed keys are only
  // validated (every credential of a bundle), and making one costs several times the check of
  // the point. Safe to call from several threads.
  EVP_PKEY* get() const;

  struct Cell;
  std::shared_ptr<Cell> cell;  // shared by copies
};

// Accepts only the canonical form: id-ecPublicKey with the named curve prime256v1 and an uncompressed point
// in a bit string without spare bits, nothing before or after. Compressed points, explicit curve parameters
// and any other encoding of the same key are refused.
base::Result<P256PublicKey> ParseP256SPKI(std::span<const uint8_t> spki);

}  // namespace protocol
