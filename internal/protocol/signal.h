// The records that travel as the envelope's d on the WebSocket between host and server, the
// message type names that carry them, and the reason codes with which the host refuses an offer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/protocol/bundle.h"
#include "internal/protocol/descriptor.h"
#include "internal/protocol/json.h"

namespace protocol {

// Message type names (the envelope's t).
namespace msg {
// Host to server.
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kHostProof = "host_proof";
inline constexpr std::string_view kNonce = "nonce";
inline constexpr std::string_view kResume = "resume";
inline constexpr std::string_view kAnswer = "answer";
inline constexpr std::string_view kReanswer = "reanswer";
inline constexpr std::string_view kReject = "reject";
inline constexpr std::string_view kInventory = "inventory";
inline constexpr std::string_view kHostHealth = "host_health";
inline constexpr std::string_view kEnroll = "enroll";
// Server to host.
inline constexpr std::string_view kWelcome = "welcome";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kHostChallenge = "host_challenge";
inline constexpr std::string_view kNonceReq = "nonce_req";
inline constexpr std::string_view kResumed = "resumed";
inline constexpr std::string_view kOffer = "offer";
inline constexpr std::string_view kReoffer = "reoffer";
inline constexpr std::string_view kWol = "wol";
inline constexpr std::string_view kEnrolled = "enrolled";
// Both directions.
inline constexpr std::string_view kICE = "ice";
inline constexpr std::string_view kEnd = "end";
}  // namespace msg

inline constexpr std::string_view kHelloKindHost = "host";
inline constexpr std::string_view kHelloKindAttended = "attended";
inline constexpr std::string_view kAnswerType = "brindlemark.answer";

// First message of every connection.
struct Hello {
  std::string kind;  // "host" with a device key, "attended" otherwise
  Bytes agent_key;   // SubjectPublicKeyInfo of the host's P-256 key
  std::string build;
  std::string os;
  std::string host;
  std::string user;
  std::string link;  // attended mode only
  uint64_t bundle_serial = 0;
  std::vector<std::string> roots;  // ids of the built-in trust roots

  static constexpr auto members = std::tuple{member("kind", &Hello::kind),
                                             member("agent_key", &Hello::agent_key),
                                             member("build", &Hello::build),
                                             member("os", &Hello::os),
                                             member("host", &Hello::host),
                                             member("user", &Hello::user),
                                             member("link", &Hello::link, omitempty),
                                             member("bundle_serial", &Hello::bundle_serial),
                                             member("roots", &Hello::roots, omitempty)};
  bool operator==(const Hello&) const = default;
};

struct Welcome {
  std::string check_code;  // attended mode: 6 digits
  int64_t queue_ttl = 0;   // required on receipt, not used
  std::optional<BundleEnvelope> bundle;

  static constexpr auto members =
      std::tuple{member("check_code", &Welcome::check_code, omitempty),
                 member("queue_ttl", &Welcome::queue_ttl, required), member("bundle", &Welcome::bundle, omitempty)};
  bool operator==(const Welcome&) const = default;
};

// The server's error notice.
struct Error {
  std::string code;
  std::string message;

  static constexpr auto members =
      std::tuple{member("code", &Error::code, required), member("message", &Error::message, required)};
  bool operator==(const Error&) const = default;
};

struct HostChallenge {
  Bytes challenge;  // 32 bytes

  static constexpr auto members = std::tuple{member("challenge", &HostChallenge::challenge, required)};
  bool operator==(const HostChallenge&) const = default;
};

struct HostProof {
  Bytes sig;  // 64 bytes

  static constexpr auto members = std::tuple{member("sig", &HostProof::sig)};
  bool operator==(const HostProof&) const = default;
};

// The d of nonce_req: an empty object, no member allowed.
struct NonceReq {
  static constexpr auto members = std::tuple{};
  bool operator==(const NonceReq&) const = default;
};

struct Nonce {
  Bytes nonce;  // 32 bytes

  static constexpr auto members = std::tuple{member("nonce", &Nonce::nonce)};
  bool operator==(const Nonce&) const = default;
};

// A relay server offered for one session.
struct TURN {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  static constexpr auto members = std::tuple{member("urls", &TURN::urls), member("username", &TURN::username),
                                             member("credential", &TURN::credential)};
  bool operator==(const TURN&) const = default;
};

struct Offer {
  Bytes descriptor_b64;  // the session descriptor's JSON bytes
  RawJSON proof;         // the operator's passkey proof object
  std::string sdp;
  RawJSON chain;  // the approval chain, a JSON array
  std::optional<TURN> turn;
  Bytes resume;  // token with which the session may later be resumed

  static constexpr auto members = std::tuple{member("descriptor_b64", &Offer::descriptor_b64, required),
                                             member("proof", &Offer::proof, required),
                                             member("sdp", &Offer::sdp, required),
                                             member("chain", &Offer::chain, omitempty),
                                             member("turn", &Offer::turn, omitempty),
                                             member("resume", &Offer::resume, omitempty)};
  bool operator==(const Offer&) const = default;
};

// An optional member that omitempty leaves out only when absent: a present "" or 0 is written.
template <class T>
struct Maybe : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  friend bool operator==(const Maybe& a, const Maybe& b) {
    return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
  }
};

namespace json {
template <class T>
struct Codec<Maybe<T>> : Codec<std::optional<T>> {
  static bool Empty(const Maybe<T>& v) { return !v.has_value(); }
};
}  // namespace json

// A trickled ICE candidate under its WebRTC member names. The last three are left out only when
// absent; an empty text or 0 is written.
struct ICECandidate {
  std::string candidate;
  Maybe<std::string> sdpMid;
  Maybe<uint16_t> sdpMLineIndex;
  Maybe<std::string> usernameFragment;

  static constexpr auto members =
      std::tuple{member("candidate", &ICECandidate::candidate), member("sdpMid", &ICECandidate::sdpMid, omitempty),
                 member("sdpMLineIndex", &ICECandidate::sdpMLineIndex, omitempty),
                 member("usernameFragment", &ICECandidate::usernameFragment, omitempty)};
  bool operator==(const ICECandidate&) const = default;
};

struct ICE {
  ICECandidate candidate;

  static constexpr auto members = std::tuple{member("candidate", &ICE::candidate, required)};
  bool operator==(const ICE&) const = default;
};

// The signed statement inside an answer.
struct Answer {
  std::string type;  // "brindlemark.answer"
  int64_t v = 0;     // 1
  Bytes session_id;
  Bytes descriptor_hash;  // SHA-256 of the descriptor bytes the operator signed
  Fingerprint agent_fp;   // the host's own DTLS certificate

  static constexpr auto members =
      std::tuple{member("type", &Answer::type), member("v", &Answer::v), member("session_id", &Answer::session_id),
                 member("descriptor_hash", &Answer::descriptor_hash), member("agent_fp", &Answer::agent_fp)};
  bool operator==(const Answer&) const = default;
};

struct AnswerMsg {
  std::string sdp;
  Bytes answer_b64;  // the JSON text of Answer
  Bytes answer_sig;  // 64 bytes over answer_b64's bytes

  static constexpr auto members =
      std::tuple{member("sdp", &AnswerMsg::sdp), member("answer_b64", &AnswerMsg::answer_b64),
                 member("answer_sig", &AnswerMsg::answer_sig)};
  bool operator==(const AnswerMsg&) const = default;
};

// reoffer (server) and reanswer (host).
struct Renegotiate {
  std::string sdp;

  static constexpr auto members = std::tuple{member("sdp", &Renegotiate::sdp, required)};
  bool operator==(const Renegotiate&) const = default;
};

// A refusal reason code; see the table below.
using Reason = std::string;

// Only the code leaves the host; the check id and the detail stay in the session log.
struct Reject {
  Reason reason;

  static constexpr auto members = std::tuple{member("reason", &Reject::reason)};
  bool operator==(const Reject&) const = default;
};

struct End {
  std::string reason;

  static constexpr auto members = std::tuple{member("reason", &End::reason, required)};
  bool operator==(const End&) const = default;
};

struct Resume {
  Bytes sid;    // 16 bytes
  Bytes token;  // the resume token from the offer

  static constexpr auto members = std::tuple{member("sid", &Resume::sid), member("token", &Resume::token)};
  bool operator==(const Resume&) const = default;
};

struct EnrollMsg {
  Bytes device_key;
  Bytes request_b64;  // the JSON text of EnrollRequest
  Bytes sig;          // 64 bytes over request_b64's bytes

  static constexpr auto members =
      std::tuple{member("device_key", &EnrollMsg::device_key), member("request_b64", &EnrollMsg::request_b64),
                 member("sig", &EnrollMsg::sig)};
  bool operator==(const EnrollMsg&) const = default;
};

struct Enrolled {
  std::string device_id;

  static constexpr auto members = std::tuple{member("device_id", &Enrolled::device_id, required)};
  bool operator==(const Enrolled&) const = default;
};

// Reason codes of a refused offer.
namespace reason {
inline constexpr std::string_view kBundleInvalid = "bundle_invalid";
inline constexpr std::string_view kBundleRollback = "bundle_rollback";
inline constexpr std::string_view kBundleExpired = "bundle_expired";
inline constexpr std::string_view kProofType = "proof_type";
inline constexpr std::string_view kUnknownCredential = "unknown_credential";
inline constexpr std::string_view kApprovalInvalid = "approval_invalid";
inline constexpr std::string_view kApprovalExpired = "approval_expired";
inline constexpr std::string_view kBadSignature = "bad_signature";
inline constexpr std::string_view kBadOrigin = "bad_origin";
inline constexpr std::string_view kBadChallenge = "bad_challenge";
inline constexpr std::string_view kBadRP = "bad_rp";
inline constexpr std::string_view kNoUserVerification = "no_user_verification";
inline constexpr std::string_view kBadDescriptor = "bad_descriptor";
inline constexpr std::string_view kWrongTarget = "wrong_target";
inline constexpr std::string_view kWrongMode = "wrong_mode";
inline constexpr std::string_view kNonceInvalid = "nonce_invalid";
inline constexpr std::string_view kFingerprintMismatch = "fingerprint_mismatch";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kNoUser = "no_user";
inline constexpr std::string_view kScreenLocked = "screen_locked";
inline constexpr std::string_view kNoConsent = "no_consent";
inline constexpr std::string_view kConsentTimeout = "consent_timeout";
inline constexpr std::string_view kConsentDenied = "consent_denied";
}  // namespace reason

// Check ids of the trust checks (C1..C10) and of the agent's own checks (C11..C13).
namespace check {
inline constexpr std::string_view kC1 = "C1";
inline constexpr std::string_view kC2 = "C2";
inline constexpr std::string_view kC3 = "C3";
inline constexpr std::string_view kC4a = "C4a";
inline constexpr std::string_view kC4b = "C4b";
inline constexpr std::string_view kC4c = "C4c";
inline constexpr std::string_view kC5 = "C5";
inline constexpr std::string_view kC5a = "C5a";
inline constexpr std::string_view kC5b = "C5b";
inline constexpr std::string_view kC5c = "C5c";
inline constexpr std::string_view kC5d = "C5d";
inline constexpr std::string_view kC5e = "C5e";
inline constexpr std::string_view kC6 = "C6";
inline constexpr std::string_view kC7 = "C7";
inline constexpr std::string_view kC8 = "C8";
inline constexpr std::string_view kC9 = "C9";
inline constexpr std::string_view kC10 = "C10";
inline constexpr std::string_view kC11 = "C11";
inline constexpr std::string_view kC12 = "C12";
inline constexpr std::string_view kC13 = "C13";
}  // namespace check

// A reason code with the check ids that may give it.
struct ReasonCode {
  std::string_view code;
  std::span<const std::string_view> checks;
};

// Every reason code, in a fixed order.
std::span<const ReasonCode> ReasonCodes();
// Whether a refusal under this check id may carry this reason code.
bool ReasonFitsCheck(std::string_view code, std::string_view check_id);

}  // namespace protocol
