// The session descriptor that an operator's passkey signs to start one session with one host, the
// passkey proof that carries that signature, and the enrolment request that the device key signs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/base/error.h"
#include "internal/protocol/json.h"

namespace protocol {

inline constexpr size_t kMaxDescriptorSize = 4096;
inline constexpr size_t kMaxEnrollRequestSize = 4096;
inline constexpr size_t kMaxTargetKeySize = 512;
inline constexpr size_t kMaxHostNameChars = 63;
inline constexpr size_t kMaxVersionTextChars = 64;
// Relying-party hash (32), flags (1) and signature counter (4).
inline constexpr size_t kMinAuthenticatorData = 37;

inline constexpr std::string_view kSessionType = "brindlemark.session";
inline constexpr std::string_view kEnrollType = "brindlemark.enroll";
inline constexpr std::string_view kProofWebAuthnES256 = "webauthn-es256";
inline constexpr std::string_view kModeAttended = "attended";
inline constexpr std::string_view kModeUnattended = "unattended";
inline constexpr std::string_view kFingerprintAlg = "sha-256";

// A DTLS certificate fingerprint: the SHA-256 digest of the DER certificate.
struct Fingerprint {
  std::string alg;  // "sha-256"
  Bytes value;      // 32 bytes

  static constexpr auto members = std::tuple{member("alg", &Fingerprint::alg), member("value", &Fingerprint::value)};
  bool operator==(const Fingerprint&) const = default;

  base::Status Validate() const;
};

// The host a session is meant for: exactly one of the two is set.
struct Target {
  Bytes agent_key;        // SubjectPublicKeyInfo of the host's key (attended mode), at most 512 bytes
  std::string device_id;  // 22-character device identifier

  static constexpr auto members = std::tuple{member("agent_key", &Target::agent_key, omitempty),
                                             member("device_id", &Target::device_id, omitempty)};
  bool operator==(const Target&) const = default;
};

struct Descriptor {
  std::string type;  // "brindlemark.session"
  int64_t v = 0;     // 1
  Bytes session_id;  // 16 bytes
  std::string mode;  // "attended" or "unattended"
  Target target;
  std::string op;  // operator id (JSON "operator")
  Bytes credential_id;
  Bytes agent_nonce;  // 32 bytes
  Fingerprint console_fp;
  std::string created;

  static constexpr auto members = std::tuple{member("type", &Descriptor::type),
                                             member("v", &Descriptor::v),
                                             member("session_id", &Descriptor::session_id),
                                             member("mode", &Descriptor::mode),
                                             member("target", &Descriptor::target),
                                             member("operator", &Descriptor::op),
                                             member("credential_id", &Descriptor::credential_id),
                                             member("agent_nonce", &Descriptor::agent_nonce),
                                             member("console_fp", &Descriptor::console_fp),
                                             member("created", &Descriptor::created)};
  bool operator==(const Descriptor&) const = default;
};

// A WebAuthn assertion made with an ES256 passkey.
struct WebAuthnES256Proof {
  std::string type;  // "webauthn-es256"
  Bytes credential_id;
  Bytes authenticator_data;
  Bytes client_data_json;
  Bytes signature;  // ASN.1 DER

  static constexpr auto members =
      std::tuple{member("type", &WebAuthnES256Proof::type), member("credential_id", &WebAuthnES256Proof::credential_id),
                 member("authenticator_data", &WebAuthnES256Proof::authenticator_data),
                 member("client_data_json", &WebAuthnES256Proof::client_data_json),
                 member("signature", &WebAuthnES256Proof::signature)};
  bool operator==(const WebAuthnES256Proof&) const = default;
};

struct EnrollRequest {
  std::string type;  // "brindlemark.enroll"
  int64_t v = 0;     // 1
  std::string code;  // installation code, normalised
  Bytes device_key;  // the device key's SubjectPublicKeyInfo
  std::string host;
  std::string os;
  std::string build;
  std::string created;

  static constexpr auto members =
      std::tuple{member("type", &EnrollRequest::type),   member("v", &EnrollRequest::v),
                 member("code", &EnrollRequest::code),   member("device_key", &EnrollRequest::device_key),
                 member("host", &EnrollRequest::host),   member("os", &EnrollRequest::os),
                 member("build", &EnrollRequest::build), member("created", &EnrollRequest::created)};
  bool operator==(const EnrollRequest&) const = default;
};

base::Result<Descriptor> ParseDescriptor(std::string_view data);

// The type name of a proof, read leniently after the duplicate scan, to choose its parser.
base::Result<std::string> ProofType(std::string_view proof_json);
base::Result<WebAuthnES256Proof> ParseWebAuthnES256Proof(std::string_view proof_json);

// Removes hyphens and blanks and lower-cases the rest; second is whether the result is a valid code.
std::pair<std::string, bool> NormalizeEnrollCode(std::string_view typed);

base::Result<EnrollRequest> ParseEnrollRequest(std::string_view data);

}  // namespace protocol
