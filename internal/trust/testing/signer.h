// Test-only signing: everything a console and a server sign, made here with our own keys so that
// tests can build genuine (and deliberately broken) bundles, passkey proofs, approval chains and
// session descriptors.
//
// Records are written as JSON by this library itself, not by the protocol writer, so that the
// parsers are checked against an independent producer. Every spec struct has defaults that make a
// valid record; change a field, or edit the JSON text, to make the record you need.
//
// A typical offer for a host that issued `nonce`:
//
//   trust::testing::World w;                                 // root, bundle, passkeys, device
//   auto d = w.Descriptor(w.anna, "anna", nonce);            // unattended, for w.device_id
//   protocol::Offer offer = w.MakeOffer(d, w.anna).Record(); // descriptor, proof, SDP
//   protocol::BundleEnvelope env = w.Signed().Record();      // what `welcome` carries
//   auto r = trust::CheckOffer(w.Policy(), w.Host(), &env, offer, &store);
//
// and one through an approval chain (anna admits `k`, which then signs):
//
//   trust::testing::Passkey k;
//   auto link = trust::testing::Approve(w.anna, w.Approval(k, "anna", false, true), w.Assertion());
//   auto d = w.Descriptor(k, "anna", nonce);
//   auto offer = w.MakeOffer(d, k, trust::testing::ChainJSON(std::span(&link, 1)));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/protocol/bundle.h"
#include "internal/protocol/signal.h"
#include "internal/trust/crypto.h"
#include "internal/trust/offer.h"
#include "internal/trust/policy.h"

namespace trust::testing {

using Bytes = std::vector<uint8_t>;

// Unpadded base64url, the one binary text form of the protocol.
std::string B64(std::span<const uint8_t> data);
std::string B64(std::string_view data);
// A JSON string literal (quotes included) for text.
std::string JSONString(std::string_view text);
Bytes ToBytes(std::string_view text);
std::string ToText(std::span<const uint8_t> data);
// RFC 3339 in UTC, whole seconds: 2026-06-01T12:00:00Z.
std::string UTC(base::Time t);
// SHA-256 of the context, one zero byte and msg: the challenge a passkey signs.
crypto::Digest ContextHash(std::string_view context, std::span<const uint8_t> msg);
crypto::Digest SessionChallenge(std::span<const uint8_t> descriptor);
crypto::Digest ApprovalChallenge(std::span<const uint8_t> approval);
// n random bytes.
Bytes RandomBytes(size_t n);

// An Ed25519 key: a trust root or a release key.
class Ed25519Key {
 public:
  // A key from a fixed seed byte, so that repeated runs use the same key.
  explicit Ed25519Key(uint8_t seed = 1);
  Bytes Public() const;                 // 32 bytes
  std::string PublicB64() const;        // 43 characters
  // Signature of context, one zero byte and msg (pure Ed25519).
  Bytes Sign(std::string_view context, std::span<const uint8_t> msg) const;

 private:
  crypto::PKey key_;
};

// What a browser puts into one WebAuthn assertion; the defaults make a valid one.
struct AssertOptions {
  std::string rp_id;                  // hashed into authenticatorData
  std::string origin;                 // clientDataJSON.origin
  uint8_t flags = 0x05;               // user present and user verified
  uint32_t sign_count = 7;
  std::string type = "webauthn.get";  // clientDataJSON.type
  std::optional<bool> cross_origin = false;  // nullopt leaves the member out
  std::optional<std::string> challenge_text;  // replaces the base64url of the challenge
  std::optional<std::string> client_data;     // replaces the whole clientDataJSON
  std::optional<Bytes> credential_id;         // the proof names this id instead of the key's own
  std::string proof_type = "webauthn-es256";
  bool corrupt_signature = false;             // flip one bit of the DER signature's last byte
};

// An operator's passkey: a P-256 key with its WebAuthn credential id.
class Passkey {
 public:
  // A new random key; a random 16-byte credential id unless one is given.
  explicit Passkey(Bytes credential_id = {});
  const Bytes& ID() const { return id_; }
  Bytes SPKI() const;  // canonical DER, 91 bytes
  // A webauthn-es256 proof object (JSON text) asserting challenge.
  std::string Assert(std::span<const uint8_t> challenge, const AssertOptions& opts) const;
  // ASN.1 DER ECDSA P-256/SHA-256 signature of data.
  Bytes SignDER(std::span<const uint8_t> data) const;

 private:
  Bytes id_;
  crypto::PKey key_;
};

struct CredentialSpec {
  Bytes id;
  std::string alg = "ES256";
  Bytes spki;
  std::string label = "Laptop";
  bool unattended = false;
  bool approver = false;
  static CredentialSpec Of(const Passkey& key, std::string label, bool unattended, bool approver);
};

struct OperatorSpec {
  std::string id;
  std::string name;
  std::string org = "Brindlemark Support";
  std::vector<CredentialSpec> credentials;
};

struct ReleaseKeySpec {
  std::string id;
  std::string alg = "Ed25519";
  Bytes key;
};

struct BundleSpec {
  std::string type = "brindlemark.bundle";
  int64_t v = 1;
  uint64_t serial = 10;
  base::Time issued;
  base::Time expires;
  std::string rp_id = "console.brindlemark.test";
  std::vector<std::string> origins = {"https://console.brindlemark.test"};
  std::vector<OperatorSpec> operators;
  std::vector<ReleaseKeySpec> release_keys;
  uint64_t approval_epoch = 0;  // left out when 0
  std::string JSON() const;
};

// A bundle as it travels: root id, the bundle's exact bytes and the root's signature.
struct SignedBundle {
  std::string root_key_id;
  Bytes bundle;
  Bytes sig;
  std::string JSON() const;
  protocol::BundleEnvelope Record() const;
};
SignedBundle SignBundle(const Ed25519Key& root, std::string root_key_id, Bytes bundle);

struct ApprovalSpec {
  std::string type = "brindlemark.approval";
  int64_t v = 1;
  uint64_t epoch = 1;
  std::string op;
  Bytes credential_id;
  std::string alg = "ES256";
  Bytes spki;
  std::string label = "Werkplek";
  bool approver = false;
  bool unattended = false;  // left out when false
  base::Time issued;
  base::Time expires;
  std::string JSON() const;
};

// One link of an approval chain: the approval's exact bytes and the approver's proof over them.
struct ChainLink {
  Bytes approval;
  std::string proof;
};
ChainLink Approve(const Passkey& approver, const ApprovalSpec& approval, const AssertOptions& opts);
ChainLink Approve(const Passkey& approver, Bytes approval_bytes, const AssertOptions& opts);
std::string ChainJSON(std::span<const ChainLink> links);

struct DescriptorSpec {
  std::string type = "brindlemark.session";
  int64_t v = 1;
  Bytes session_id;
  std::string mode = "unattended";
  Bytes agent_key;         // target.agent_key, left out when empty
  std::string device_id;   // target.device_id, left out when empty
  std::string op;
  Bytes credential_id;
  Bytes agent_nonce;
  std::string fp_alg = "sha-256";
  Bytes console_fp;
  base::Time created;
  std::string JSON() const;
};

// Colon-separated upper-case hex, as SDP writes a fingerprint.
std::string FingerprintHex(std::span<const uint8_t> fp);
// A small console offer SDP with a session-level fingerprint line and one per media section
// (media_fps, or fp for each of two sections when empty), lines ended by eol.
std::string OfferSDP(std::span<const uint8_t> fp, std::string_view eol = "\r\n",
                     const std::vector<Bytes>& media_fps = {});

// The parts of an offer record, as the server forwards them.
struct Offer {
  Bytes descriptor;                  // descriptor_b64, decoded
  std::string proof;                 // raw JSON object
  std::string sdp;
  std::optional<std::string> chain;  // raw JSON; nullopt when the member is absent
  std::string JSON() const;          // the offer record {"descriptor_b64":...}
  protocol::Offer Record() const;
};

// A small world of signers: a trust root, a bundle with one operator, a host identity and the
// console's certificate fingerprint. Everything is valid at `now`; change what a test needs.
class World {
 public:
  explicit World(base::Time now = base::Time::FromCivil(2026, 6, 1, 12));
  World(const World&) = delete;  // Policy() refers to this object
  World& operator=(const World&) = delete;

  base::Time now;
  Ed25519Key root{1};
  std::string root_id = "root-1";
  Passkey anna;         // operator "anna": approver and unattended
  Passkey bert;         // operator "bert": neither
  BundleSpec bundle;    // anna's and bert's credentials, approval epoch 1
  Passkey device;       // the host's device key
  std::string device_id;
  Bytes console_fp;     // SHA-256 of the console's DTLS certificate

  // The bundle, signed by the root.
  SignedBundle Signed() const;
  // A policy that trusts only this world's root, accepts serial 1 and up, and whose clock stands at
  // `now` (read when the check runs, so a test may move `now` afterwards).
  trust::Policy Policy() const;
  // This host: the world's device identifier, unattended.
  trust::HostIdentity Host() const;
  // Assertion options matching the bundle's relying party and first origin.
  AssertOptions Assertion() const;

  // A descriptor for this host's device, signed by key: unattended, named for op.
  DescriptorSpec Descriptor(const Passkey& key, std::string op, std::span<const uint8_t> nonce) const;
  // The approval of `approved` for op, valid from now - 1h for 30 days.
  ApprovalSpec Approval(const Passkey& approved, std::string op, bool approver, bool unattended) const;
  // An offer: the descriptor's bytes, key's proof over them, the console's SDP and the chain.
  Offer MakeOffer(const DescriptorSpec& d, const Passkey& key, std::optional<std::string> chain = std::nullopt) const;
  Offer MakeOffer(const Bytes& descriptor, const Passkey& key, const AssertOptions& opts,
                  std::optional<std::string> chain = std::nullopt) const;
};

}  // namespace trust::testing
