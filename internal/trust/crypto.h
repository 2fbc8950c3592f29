// The few cryptographic primitives the trust checks need, on OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace trust::crypto {

using Digest = std::array<uint8_t, 32>;

// SHA-256 of one or two byte strings laid end to end.
Digest Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
Digest Sha256(std::string_view text);

// Whether a and b are the same bytes. The comparison of equal-length values takes the same time
// whatever the contents; a length difference returns at once (lengths are not secret).
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Fills out from the system's cryptographic random source. Aborts if the source fails: nothing
// that needs a nonce or key can go on without one.
void RandomBytes(std::span<uint8_t> out);

// Pure Ed25519 (no pre-hash, no context): whether sig is a valid 64-byte signature of msg under the
// 32-byte public key. Any other key or signature length is simply not valid.
bool VerifyEd25519(std::span<const uint8_t> public_key, std::span<const uint8_t> msg, std::span<const uint8_t> sig);

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// ECDSA P-256 with SHA-256 over data, with the signature in ASN.1 DER. key must be an EC key.
bool VerifyES256DER(EVP_PKEY* key, std::span<const uint8_t> data, std::span<const uint8_t> der_sig);

// Reads a DER SubjectPublicKeyInfo into a key object, without judging its kind; null when unreadable.
PKey KeyFromSPKI(std::span<const uint8_t> spki);

}  // namespace trust::crypto
