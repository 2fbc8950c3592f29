// The records of the operators' side: the trust bundle in its root-signed envelope, and the
// approvals by which an approver's passkey admits a further passkey, chained in an offer.
//
// Parsing checks size, strict JSON and every field rule in a fixed order and reports the first
// failure; signatures are checked by the trust module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/protocol/json.h"

namespace protocol {

// Size limits of the signed records and their parts.
inline constexpr size_t kMaxBundleSize = 32768;
inline constexpr size_t kMaxApprovalSize = 2048;
inline constexpr size_t kMaxProofSize = 8192;
inline constexpr size_t kMaxCredentialIDSize = 1023;
inline constexpr size_t kMaxKeyIDSize = 64;
inline constexpr size_t kMaxLabelChars = 64;
inline constexpr size_t kMaxOrigins = 8;
inline constexpr size_t kMaxOperators = 16;
inline constexpr size_t kMaxCredentialsPerOperator = 8;
inline constexpr size_t kMinChainLinks = 1;
inline constexpr size_t kMaxChainLinks = 3;
inline constexpr uint64_t kMaxApprovalEpoch = uint64_t{1} << 30;
// The longest validity span of a bundle or an approval, as a plain duration.
inline constexpr base::Duration kMaxValidity = std::chrono::hours(24 * 180);

inline constexpr std::string_view kBundleType = "brindlemark.bundle";
inline constexpr std::string_view kApprovalType = "brindlemark.approval";
inline constexpr std::string_view kAlgES256 = "ES256";
inline constexpr std::string_view kAlgEd25519 = "Ed25519";

// An operator's passkey.
struct Credential {
  Bytes id;           // WebAuthn credential id, 1..1023 bytes, unique in the bundle
  std::string alg;    // "ES256"
  Bytes spki;         // P-256 public key, canonical DER, never twice in the bundle
  std::string label;  // printable, 1..64 characters
  bool unattended = false;
  bool approver = false;

  static constexpr auto members = std::tuple{member("id", &Credential::id),
                                             member("alg", &Credential::alg),
                                             member("spki", &Credential::spki),
                                             member("label", &Credential::label),
                                             member("unattended", &Credential::unattended, omitempty),
                                             member("approver", &Credential::approver, omitempty)};
  bool operator==(const Credential&) const = default;
};

struct Operator {
  std::string id;  // identifier pattern, unique in the bundle
  std::string name;
  std::string org;
  std::vector<Credential> credentials;  // 1..8

  static constexpr auto members =
      std::tuple{member("id", &Operator::id), member("name", &Operator::name), member("org", &Operator::org),
                 member("credentials", &Operator::credentials)};
  bool operator==(const Operator&) const = default;
};

// A key that may sign update manifests.
struct ReleaseKey {
  std::string id;   // 1..64 bytes
  std::string alg;  // "Ed25519"
  Bytes key;        // 32-byte Ed25519 public key

  static constexpr auto members =
      std::tuple{member("id", &ReleaseKey::id), member("alg", &ReleaseKey::alg), member("key", &ReleaseKey::key)};
  bool operator==(const ReleaseKey&) const = default;
};

// The trust bundle. issued_at and expires_at are the parsed times; they are not part of the JSON.
struct Bundle {
  std::string type;  // "brindlemark.bundle"
  int64_t v = 0;     // 1
  uint64_t serial = 0;
  std::string issued;
  std::string expires;
  std::string rp_id;
  std::vector<std::string> origins;
  std::vector<Operator> operators;
  // Must be present; an empty list is allowed (no update can be verified then).
  std::optional<std::vector<ReleaseKey>> release_keys;
  uint64_t approval_epoch = 0;  // 0: approvals are switched off

  base::Time issued_at;
  base::Time expires_at;

  static constexpr auto members = std::tuple{member("type", &Bundle::type),
                                             member("v", &Bundle::v),
                                             member("serial", &Bundle::serial),
                                             member("issued", &Bundle::issued),
                                             member("expires", &Bundle::expires),
                                             member("rp_id", &Bundle::rp_id),
                                             member("origins", &Bundle::origins),
                                             member("operators", &Bundle::operators),
                                             member("release_keys", &Bundle::release_keys),
                                             member("approval_epoch", &Bundle::approval_epoch, omitempty)};
  bool operator==(const Bundle&) const = default;

  struct Match {
    const Operator* op;
    const Credential* credential;
  };
  // The credential with this id and its operator (first match in bundle order). The pointers
  // point into this bundle.
  std::optional<Match> FindCredential(std::string_view credential_id) const;
  // Whether any credential of any operator has exactly these key bytes.
  bool HasSPKI(std::string_view spki) const;
};

// How the bundle travels: its JSON bytes and the root's Ed25519 signature over them.
struct BundleEnvelope {
  std::string root_key_id;  // 1..64 bytes
  Bytes bundle_b64;         // 1..32768 bytes
  Bytes sig;                // 64 bytes

  static constexpr auto members =
      std::tuple{member("root_key_id", &BundleEnvelope::root_key_id), member("bundle_b64", &BundleEnvelope::bundle_b64),
                 member("sig", &BundleEnvelope::sig)};
  bool operator==(const BundleEnvelope&) const = default;

  // The envelope's own size rules.
  base::Status Validate() const;
};

// The passkey that an approval admits.
struct ApprovedCredential {
  Bytes id;
  std::string alg;
  Bytes spki;
  std::string label;

  static constexpr auto members =
      std::tuple{member("id", &ApprovedCredential::id), member("alg", &ApprovedCredential::alg),
                 member("spki", &ApprovedCredential::spki), member("label", &ApprovedCredential::label)};
  bool operator==(const ApprovedCredential&) const = default;
};

struct Approval {
  std::string type;  // "brindlemark.approval"
  int64_t v = 0;     // 1
  uint64_t epoch = 0;
  std::string op;  // the operator the approved passkey belongs to (JSON "operator")
  ApprovedCredential credential;
  bool approver = false;
  bool unattended = false;
  std::string issued;
  std::string expires;

  base::Time issued_at;
  base::Time expires_at;

  static constexpr auto members = std::tuple{member("type", &Approval::type),
                                             member("v", &Approval::v),
                                             member("epoch", &Approval::epoch),
                                             member("operator", &Approval::op),
                                             member("credential", &Approval::credential),
                                             member("approver", &Approval::approver),
                                             member("unattended", &Approval::unattended, omitempty),
                                             member("issued", &Approval::issued),
                                             member("expires", &Approval::expires)};
  bool operator==(const Approval&) const = default;
};

// One element of an offer's approval chain.
struct ChainLink {
  Bytes approval_b64;  // the approval's exact JSON bytes, 1..2048
  RawJSON proof;       // the approver's passkey proof, 1..8192 bytes of JSON text

  static constexpr auto members =
      std::tuple{member("approval_b64", &ChainLink::approval_b64), member("proof", &ChainLink::proof)};
  bool operator==(const ChainLink&) const = default;
};

base::Result<Bundle> ParseBundle(std::string_view data);
base::Result<Approval> ParseApproval(std::string_view data);
base::Result<std::vector<ChainLink>> ParseChain(std::string_view chain_json);

// "https://" and a host, optionally ":" and a port; nothing else.
bool ValidOrigin(std::string_view origin);

}  // namespace protocol
