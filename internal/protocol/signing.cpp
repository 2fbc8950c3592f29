/*
 * Builds the framed input for signatures and labelled hashes: a context's text, one zero byte,
 * then the message. SignedMessage returns those bytes for a signer. ContextHash feeds the same
 * three pieces straight into SHA-256 without building a buffer, so ContextHash(c, m) equals
 * SHA-256 of SignedMessage(c, m). Challenge and ApprovalChallenge fix the context to session or
 * approve, and DeviceID hashes a key encoding with no context.
 */
#include "internal/protocol/signing.h"

#include <memory>
#include <openssl/evp.h>

namespace protocol {

std::string_view ContextText(Context c) {
  switch (c) {
    case Context::kHostHello: return "brindlemark/host-hello/v1";
    case Context::kAnswer: return "brindlemark/answer/v1";
    case Context::kEnroll: return "brindlemark/enroll/v1";
    case Context::kBundle: return "brindlemark/bundle/v1";
    case Context::kUpdate: return "brindlemark/update/v1";
    case Context::kApprove: return "brindlemark/approve/v1";
    case Context::kSession: return "brindlemark/session/v1";
    case Context::kMachine: return "brindlemark/machine/v1";
  }
  return {};
}

Bytes SignedMessage(Context c, std::span<const uint8_t> message) {
  std::string_view ctx = ContextText(c);
  Bytes out;
  // This reserves the exact size: a 25-character context and a 32-byte challenge give 25 + 1 + 32
  // = 58 bytes.
  out.reserve(ctx.size() + 1 + message.size());
  out.insert(out.end(), ctx.begin(), ctx.end());
  // None of the context texts contains a zero byte, so this byte marks exactly where the context
  // ends and the message begins.
  out.push_back(0);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::array<uint8_t, 32> ContextHash(Context c, std::span<const uint8_t> message) {
  std::string_view ctx = ContextText(c);
  const uint8_t zero = 0;
  // The unique_ptr frees the digest context on every path, including an early failure in the
  // chained calls.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // SHA-256 on fixed in-memory input cannot fail short of memory exhaustion; then the digest stays zero
  // and no signature or challenge will match it.
  if (md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(md.get(), ctx.data(), ctx.size()) == 1 && EVP_DigestUpdate(md.get(), &zero, 1) == 1 &&
      EVP_DigestUpdate(md.get(), message.data(), message.size()) == 1) {
    EVP_DigestFinal_ex(md.get(), out.data(), &len);
  }
  return out;
}

std::array<uint8_t, 32> Challenge(std::span<const uint8_t> descriptor) {
  // This equals the SHA-256 of SignedMessage(kSession, descriptor).
  return ContextHash(Context::kSession, descriptor);
}

std::array<uint8_t, 32> ApprovalChallenge(std::span<const uint8_t> approval) {
  return ContextHash(Context::kApprove, approval);
}

std::string DeviceID(std::span<const uint8_t> spki) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(spki.data(), spki.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // Only the first 16 of the 32 digest bytes are kept, and 16 bytes encode to 22 unpadded
  // characters, which is kDeviceIDLen.
  return EncodeB64(std::span<const uint8_t>(digest.data(), 16));
}

}  // namespace protocol
