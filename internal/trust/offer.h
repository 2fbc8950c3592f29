// Deciding whether an offer is genuine and meant for this host, before anything else looks at it.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/protocol/bundle.h"
#include "internal/protocol/descriptor.h"
#include "internal/protocol/signal.h"
#include "internal/trust/nonce_store.h"
#include "internal/trust/policy.h"
#include "internal/trust/reject.h"

namespace trust {

// Who this host is, as a descriptor's target must name it.
struct HostIdentity {
  protocol::Bytes agent_key;  // own public key (DER SubjectPublicKeyInfo) in the attended mode, else empty
  std::string device_id;      // device identifier with a device key, else empty
  std::string mode;           // "attended" or "unattended"
};

// What an offer check established. On a refusal it is filled as far as the checks got: the bundle
// after the bundle check, the proof type after the proof was read, operator and credential once the
// credential was found, descriptor and its hash once the descriptor was read.
struct Verified {
  protocol::Bundle bundle;
  protocol::Operator op;
  protocol::Credential credential;
  protocol::Descriptor descriptor;
  protocol::Bytes descriptor_hash;  // SHA-256 of the exact descriptor bytes
  std::string proof_type;
  bool approved = false;  // the credential came through an approval chain
};

struct OfferCheck {
  Verified verified;
  base::Status status;  // a refusal carries its Reject (AsReject)

  bool ok() const { return status.has_value(); }
  const Reject* reject() const { return ok() ? nullptr : AsReject(status.error()); }
};

// Checks, in order: bundle (C1, C2), proof type (C3), credential or approval chain (C4a, C4c),
// descriptor size and the credential's key (C5), the passkey assertion (C5a-C5e), the descriptor
// (C6), its credential and operator (C4b), target (C7), mode (C8), nonce (C9, spent only here, after
// everything before it passed) and the SDP's fingerprints (C10). bundle and nonces may be null.
OfferCheck CheckOffer(const Policy& policy, const HostIdentity& host, const protocol::BundleEnvelope* bundle,
                      const protocol::Offer& offer, NonceStore* nonces);

// The longest SDP an offer may carry.
inline constexpr size_t kMaxOfferSDP = 32768;

}  // namespace trust
