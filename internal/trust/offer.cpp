#include "internal/trust/offer.h"

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/protocol/signing.h"
#include "internal/protocol/spki.h"
#include "internal/trust/bundle.h"
#include "internal/trust/chain.h"
#include "internal/trust/crypto.h"
#include "internal/trust/proof.h"
#include "internal/trust/sdp.h"

namespace trust {
namespace {

namespace check = protocol::check;
namespace reason = protocol::reason;

base::Status Check(const Policy& policy, const HostIdentity& host, const protocol::BundleEnvelope* env,
                   const protocol::Offer& offer, NonceStore* nonces, Verified& v) {
  auto bundle = VerifyBundle(policy, env);
  if (!bundle) return std::unexpected(bundle.error());
  v.bundle = std::move(*bundle);

  auto proof = ParseProof(offer.proof.text);
  if (!proof) return std::unexpected(proof.error());
  v.proof_type = proof->type;

  const bool has_chain = offer.chain.present();
  if (auto match = v.bundle.FindCredential(proof->CredentialID().view())) {
    if (has_chain) {
      return Refuse(check::kC4a, reason::kUnknownCredential,
                    "een credential uit de bundel komt zonder goedkeuringsketen");
    }
    v.op = *match->op;
    v.credential = *match->credential;
  } else if (!has_chain) {
    return Refuse(check::kC4a, reason::kUnknownCredential, "credential uit het bewijs staat niet in de bundel");
  } else {
    auto chain = VerifyChain(&v.bundle, offer.chain.text, policy.Now());
    if (!chain) return std::unexpected(chain.error());
    if (chain->credential.id != proof->CredentialID()) {
      return Refuse(check::kC4c, reason::kApprovalInvalid, "de keten hoort niet bij het credential uit het bewijs");
    }
    if (proof->type != protocol::kProofWebAuthnES256) {
      return Refuse(check::kC4c, reason::kApprovalInvalid, "een goedgekeurd credential tekent altijd met een passkey");
    }
    v.op = std::move(chain->op);
    v.credential = std::move(chain->credential);
    v.approved = true;
  }

  const protocol::Bytes& descriptor = offer.descriptor_b64;
  if (descriptor.empty() || descriptor.size() > protocol::kMaxDescriptorSize) {
    return Refuse(check::kC5, reason::kBadSignature, "descriptor ontbreekt of is te groot");
  }
  auto key = protocol::ParseP256SPKI(v.credential.spki.span());
  if (!key) {
    return Refuse(check::kC5, reason::kBadSignature, fmt::format("sleutel van het credential: {}", key.error().Text()));
  }
  if (auto ok = proof->Verify(key->get(), v.bundle, protocol::Challenge(descriptor.span())); !ok) return ok;

  auto parsed = protocol::ParseDescriptor(descriptor.view());
  if (!parsed) return Refuse(check::kC6, reason::kBadDescriptor, parsed.error().Text());
  v.descriptor = std::move(*parsed);
  const crypto::Digest hash = crypto::Sha256(descriptor.span());
  v.descriptor_hash.assign(hash.begin(), hash.end());
  const protocol::Descriptor& d = v.descriptor;

  if (d.credential_id != proof->CredentialID()) {
    return Refuse(check::kC4b, reason::kUnknownCredential, "credential_id in bewijs en descriptor verschillen");
  }
  if (d.op != v.op.id) {
    return Refuse(check::kC4b, reason::kUnknownCredential,
                  fmt::format("credential hoort niet bij operator {}", base::Quote(d.op)));
  }

  if (!d.target.agent_key.empty()) {
    if (host.agent_key.empty() || host.agent_key != d.target.agent_key) {
      return Refuse(check::kC7, reason::kWrongTarget, "agent_key is niet de sleutel van deze agent");
    }
  } else if (host.device_id.empty() || host.device_id != d.target.device_id) {
    return Refuse(check::kC7, reason::kWrongTarget, "device_id is niet het ID van deze agent");
  }

  if (d.mode != host.mode) {
    return Refuse(check::kC8, reason::kWrongMode,
                  fmt::format("mode {} past niet bij deze agent ({})", base::Quote(d.mode), host.mode));
  }
  if (d.mode == protocol::kModeUnattended) {
    if (proof->type != protocol::kProofWebAuthnES256) {
      return Refuse(check::kC8, reason::kProofType, "een Farreach-sessie vraagt een passkey (webauthn-es256)");
    }
    if (!v.credential.unattended) {
      return Refuse(check::kC8, reason::kProofType,
                    "deze sleutel mag geen Farreach-sessies starten (unattended staat niet in de bundel of de "
                    "goedkeuring)");
    }
  }

  // Spent here and only here: every check above passed.
  if (nonces == nullptr || !nonces->Consume(d.agent_nonce.span())) {
    return Refuse(check::kC9, reason::kNonceInvalid, "nonce onbekend, verlopen of al gebruikt");
  }

  if (offer.sdp.size() > kMaxOfferSDP) return Refuse(check::kC10, reason::kFingerprintMismatch, "SDP te groot");
  auto fps = SDPFingerprints(offer.sdp);
  if (!fps) return Refuse(check::kC10, reason::kFingerprintMismatch, fps.error().Text());
  for (const Fingerprint& fp : *fps) {
    if (!std::equal(fp.begin(), fp.end(), d.console_fp.value.begin(), d.console_fp.value.end())) {
      return Refuse(check::kC10, reason::kFingerprintMismatch, "fingerprint in de offer is niet console_fp");
    }
  }
  return {};
}

}  // namespace

OfferCheck CheckOffer(const Policy& policy, const HostIdentity& host, const protocol::BundleEnvelope* bundle,
                      const protocol::Offer& offer, NonceStore* nonces) {
  OfferCheck out;
  out.status = Check(policy, host, bundle, offer, nonces, out.verified);
  return out;
}

}  // namespace trust
