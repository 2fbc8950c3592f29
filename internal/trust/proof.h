// Operators' passkey proofs: WebAuthn assertions made with an ES256 passkey.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/protocol/bundle.h"
#include "internal/protocol/descriptor.h"
#include "internal/trust/reject.h"

namespace trust {

// The one proof type this build accepts.
bool ProofTypeAllowed(std::string_view type);

// A proof that has been read and is ready to be verified against a key.
struct ParsedProof {
  std::string type;
  protocol::WebAuthnES256Proof assertion;

  const protocol::Bytes& CredentialID() const { return assertion.credential_id; }
  // The assertion is valid for key (P-256), the bundle's origins and relying party, and challenge.
  base::Status Verify(EVP_PKEY* key, const protocol::Bundle& bundle, std::span<const uint8_t> challenge) const;
};

// Reads a proof object. Refusals: C3 proof_type.
base::Result<ParsedProof> ParseProof(std::string_view proof_json);

// The checks of one assertion, signature first: C5e bad_signature, C5a bad_origin, C5b bad_challenge,
// C5c bad_rp, C5d no_user_verification.
base::Status VerifyWebAuthnES256(EVP_PKEY* key, const protocol::Bundle& bundle, std::span<const uint8_t> challenge,
                                 const protocol::WebAuthnES256Proof& proof);

namespace detail {
// The checks after the signature: client data, challenge, relying party and flags.
base::Status CheckAssertionData(const protocol::Bundle& bundle, std::span<const uint8_t> challenge,
                                const protocol::WebAuthnES256Proof& proof);
}  // namespace detail

}  // namespace trust
