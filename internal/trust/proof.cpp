/*
 * Reads passkey proof JSON and checks a WebAuthn ES256 assertion against a bundle and a session
 * challenge. ParseProof reads only the type first and refuses anything but the allowed type before
 * parsing the full assertion. ParsedProof::Verify hands off to VerifyWebAuthnES256, which checks
 * the signature before CheckAssertionData reads any client-data field. Each failure becomes a
 * refusal carrying a check id, so the first step that fails decides the reported check.
 */
#include "internal/trust/proof.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "internal/base/format.h"
#include "internal/protocol/b64.h"
#include "internal/protocol/json.h"
#include "internal/trust/crypto.h"

namespace trust {
namespace {

namespace check = protocol::check;
namespace reason = protocol::reason;

// What the browser says about the ceremony; everything else in it is ignored.
struct ClientData {
  std::string type;
  std::string challenge;
  std::string origin;
  bool crossOrigin = false;  // absent and null: not set

  static constexpr auto members = std::tuple{
      protocol::member("type", &ClientData::type), protocol::member("challenge", &ClientData::challenge),
      protocol::member("origin", &ClientData::origin), protocol::member("crossOrigin", &ClientData::crossOrigin)};
};

constexpr uint8_t kFlagUserPresent = 0x01;
constexpr uint8_t kFlagUserVerified = 0x04;

}  // namespace

bool ProofTypeAllowed(std::string_view type) { return type == protocol::kProofWebAuthnES256; }

base::Result<ParsedProof> ParseProof(std::string_view proof_json) {
  auto type = protocol::ProofType(proof_json);
  if (!type) return Refuse(check::kC3, reason::kProofType, fmt::format("bewijs: {}", type.error().Text()));
  // Checking the type before the full parse means a proof of another type is refused without being
  // parsed as an ES256 assertion.
  if (!ProofTypeAllowed(*type)) {
    return Refuse(check::kC3, reason::kProofType,
                  fmt::format("bewijstype {} is in deze build niet toegestaan", base::Quote(*type)));
  }
  auto assertion = protocol::ParseWebAuthnES256Proof(proof_json);
  if (!assertion) {
    return Refuse(check::kC3, reason::kProofType,
                  fmt::format("bewijs van type {} is ongeldig: {}", base::Quote(*type), assertion.error().Text()));
  }
  return ParsedProof{std::move(*type), std::move(*assertion)};
}

base::Status ParsedProof::Verify(EVP_PKEY* key, const protocol::Bundle& bundle,
                                 std::span<const uint8_t> challenge) const {
  return VerifyWebAuthnES256(key, bundle, challenge, assertion);
}

base::Status VerifyWebAuthnES256(EVP_PKEY* key, const protocol::Bundle& bundle, std::span<const uint8_t> challenge,
                                 const protocol::WebAuthnES256Proof& proof) {
  // The signature covers authenticatorData || SHA-256(clientDataJSON); nothing unsigned is read first.
  const crypto::Digest client_hash = crypto::Sha256(proof.client_data_json.span());
  std::vector<uint8_t> signed_data;
  signed_data.reserve(proof.authenticator_data.size() + client_hash.size());
  signed_data.insert(signed_data.end(), proof.authenticator_data.begin(), proof.authenticator_data.end());
  signed_data.insert(signed_data.end(), client_hash.begin(), client_hash.end());
  // A bad signature is reported as C5e even when the client data is also wrong, because the data
  // checks run only after it passes.
  if (!crypto::VerifyES256DER(key, signed_data, proof.signature.span())) {
    return Refuse(check::kC5e, reason::kBadSignature, "WebAuthn-handtekening klopt niet");
  }
  return detail::CheckAssertionData(bundle, challenge, proof);
}

base::Status detail::CheckAssertionData(const protocol::Bundle& bundle, std::span<const uint8_t> challenge,
                                        const protocol::WebAuthnES256Proof& proof) {
  const std::string_view client_json = proof.client_data_json.view();
  // Duplicate member names are refused before decoding, with the same C5a bad_origin refusal as
  // the other client-data faults.
  if (auto ok = protocol::CheckNoDuplicateKeys(client_json); !ok) {
    return Refuse(check::kC5a, reason::kBadOrigin, fmt::format("client_data_json: {}", ok.error().Text()));
  }
  ClientData cd;
  // The tests show that other members, trailing text and member names in another case decode fine.
  // A wrong value type, such as a string crossOrigin, fails here.
  if (!protocol::DecodeLenientStream(client_json, cd)) {
    return Refuse(check::kC5a, reason::kBadOrigin, "client_data_json is geen JSON");
  }
  if (cd.type != "webauthn.get") {
    return Refuse(check::kC5a, reason::kBadOrigin, fmt::format("client_data_json.type is {}", base::Quote(cd.type)));
  }
  if (std::find(bundle.origins.begin(), bundle.origins.end(), cd.origin) == bundle.origins.end()) {
    return Refuse(check::kC5a, reason::kBadOrigin,
                  fmt::format("origin {} staat niet in de bundel", base::Quote(cd.origin)));
  }
  if (cd.crossOrigin) return Refuse(check::kC5a, reason::kBadOrigin, "crossOrigin is true");

  // The text must match exactly what EncodeB64 produces for challenge, so added padding or the
  // standard alphabet is refused as C5b.
  if (cd.challenge != protocol::EncodeB64(challenge)) {
    return Refuse(check::kC5b, reason::kBadChallenge, "challenge hoort niet bij deze descriptor");
  }
  // ParseWebAuthnES256Proof guarantees the 37 bytes of hash, flags and counter.
  const crypto::Digest rp_hash = crypto::Sha256(bundle.rp_id);
  const auto auth = proof.authenticator_data.span();
  // The first 32 bytes must be SHA-256 of the bundle's rp_id. The size test keeps the reads of
  // bytes 0 to 32 in range.
  if (auth.size() < protocol::kMinAuthenticatorData || !std::equal(rp_hash.begin(), rp_hash.end(), auth.begin())) {
    return Refuse(check::kC5c, reason::kBadRP, fmt::format("rpIdHash hoort niet bij {}", base::Quote(bundle.rp_id)));
  }
  const uint8_t flags = auth[32];
  // Both bits are required and other bits are ignored: 0x45 passes, while 0x01 or 0x04 alone fails
  // as C5d.
  if ((flags & kFlagUserPresent) == 0 || (flags & kFlagUserVerified) == 0) {
    return Refuse(check::kC5d, reason::kNoUserVerification, "vlaggen UP en UV staan niet allebei aan");
  }
  return {};
}

}  // namespace trust
