// Signing contexts, message framing for signatures and hashes, WebAuthn challenges and the device id.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/protocol/b64.h"

namespace protocol {

// Every signature and labelled hash covers one of these contexts in front of its message; there are no
// others, so a signature made for one purpose never passes for another.
enum class Context {
  kHostHello,  // "brindlemark/host-hello/v1": the server's 32-byte host challenge, signed by the device key
  kAnswer,     // "brindlemark/answer/v1": the answer JSON exactly as sent in answer_b64
  kEnroll,     // "brindlemark/enroll/v1": the enrolment request JSON exactly as sent in request_b64
  kBundle,     // "brindlemark/bundle/v1": the trust bundle bytes (Ed25519 of a trust root)
  kUpdate,     // "brindlemark/update/v1": the update manifest bytes (Ed25519 of a release key)
  kApprove,    // "brindlemark/approve/v1": an approval's bytes, hashed into the approver's passkey challenge
  kSession,    // "brindlemark/session/v1": a session descriptor's bytes, hashed into the operator's challenge
  kMachine,    // "brindlemark/machine/v1": the machine text, hashed into the inventory's machine id
};

// The context's text.
std::string_view ContextText(Context c);

// The framed input for a signature or hash: the context's bytes, one zero byte, then the message.
Bytes SignedMessage(Context c, std::span<const uint8_t> message);
inline Bytes SignedMessage(Context c, std::string_view message) {
  return SignedMessage(c, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

// SHA-256 of the framed message.
std::array<uint8_t, 32> ContextHash(Context c, std::span<const uint8_t> message);

// The WebAuthn challenge over a session descriptor: SHA-256 of SignedMessage(kSession, descriptor).
std::array<uint8_t, 32> Challenge(std::span<const uint8_t> descriptor);
// The WebAuthn challenge over an approval: SHA-256 of SignedMessage(kApprove, approval).
std::array<uint8_t, 32> ApprovalChallenge(std::span<const uint8_t> approval);

// Type names of the signed records (their member "type"; their "v" is always 1).
inline constexpr std::string_view kTypeApproval = "brindlemark.approval";
inline constexpr std::string_view kTypeBundle = "brindlemark.bundle";
inline constexpr std::string_view kTypeSession = "brindlemark.session";
inline constexpr std::string_view kTypeEnroll = "brindlemark.enroll";
inline constexpr std::string_view kTypeAnswer = "brindlemark.answer";
inline constexpr std::string_view kTypeUpdate = "brindlemark.update";
inline constexpr int kRecordVersion = 1;

// Length of a device identifier.
inline constexpr size_t kDeviceIDLen = 22;
// The device identifier: unpadded base64url of the first 16 bytes of SHA-256 over the SubjectPublicKeyInfo
// (DER). The input is hashed as given; pass a key that ParseP256SPKI accepted or that the device key made.
std::string DeviceID(std::span<const uint8_t> spki);

}  // namespace protocol
