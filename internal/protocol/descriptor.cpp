/*
 * Parses and checks the session descriptor, the passkey proof and the enrolment request from JSON
 * text. Each parser that has a size limit checks it first. Each then decodes strictly with a list
 * of required members and applies its field rules in a fixed order, returning only the first rule
 * that fails. ProofType reads just the proof's type, leniently and after a duplicate-key scan, so
 * a caller can choose the strict parser. NormalizeEnrollCode turns a typed code into the form that
 * ParseEnrollRequest later demands.
 */
#include "internal/protocol/descriptor.h"

#include <unicode/uchar.h>

#include "internal/base/utf8.h"
#include "internal/protocol/bundle.h"
#include "internal/protocol/checks.h"
#include "internal/protocol/patterns.h"
#include "internal/protocol/spki.h"

namespace protocol {
namespace {

// The only member of a proof that the first look reads.
struct ProofHead {
  std::string type;
  // Only "type" is mapped, so the lenient decode in ProofType ignores every other member of a
  // proof.
  static constexpr auto members = std::tuple{member("type", &ProofHead::type)};
};

// Expects a strictly decoded descriptor. The rules run in this order and the first failure is
// returned, which is the order the tests pin.
base::Status ValidateDescriptor(const Descriptor& d) {
  if (d.type != kSessionType || d.v != 1) return base::Fail("type of v klopt niet");
  if (d.session_id.size() != 16) return base::Fail("session_id moet 16 bytes zijn");
  if (d.mode != kModeAttended && d.mode != kModeUnattended) return base::Fail("mode onbekend");
  // Comparing the two empty() results fails both when both are set and when neither is. For
  // example, agent_key set and device_id empty gives false == true, so it passes.
  if (d.target.agent_key.empty() == d.target.device_id.empty())
    return base::Fail("target moet precies één van agent_key en device_id bevatten");
  if (d.target.agent_key.size() > kMaxTargetKeySize) return base::Fail("agent_key te lang");
  if (!d.target.device_id.empty()) {
    // The decoded id must be exactly 16 bytes. The tests show that 21 or 23 characters, "=="
    // padding and a changed last character are all refused here.
    auto id = DecodeB64(d.target.device_id);
    if (!id || id->size() != 16) return base::Fail("device_id ongeldig");
  }
  if (!MatchIdentifier(d.op)) return base::Fail("operator ongeldig");
  if (d.credential_id.empty() || d.credential_id.size() > kMaxCredentialIDSize)
    return base::Fail("credential_id ongeldig");
  if (d.agent_nonce.size() != 32) return base::Fail("agent_nonce moet 32 bytes zijn");
  // The fingerprint's own error text is passed through unchanged.
  if (auto s = d.console_fp.Validate(); !s) return s;
  if (!ParseUTC(d.created)) return base::Fail("created is geen RFC 3339-tijd in UTC");
  return {};
}

}  // namespace

// The algorithm is compared exactly, so "SHA-256" in upper case fails.
base::Status Fingerprint::Validate() const {
  if (alg != kFingerprintAlg || value.size() != 32) return base::Fail("fingerprint is geen sha-256 van 32 bytes");
  return {};
}

base::Result<Descriptor> ParseDescriptor(std::string_view data) {
  // Checked before any decoding, so oversized input gets this error even when it is not JSON.
  if (data.size() > kMaxDescriptorSize) return base::Fail("descriptor te groot");
  Descriptor d;
  // All ten members are required, and members that are not declared are refused.
  if (auto s = DecodeStrict(data, d,
                            {"type", "v", "session_id", "mode", "target", "operator", "credential_id", "agent_nonce",
                             "console_fp", "created"});
      !s)
    return std::unexpected(s.error());
  if (auto s = ValidateDescriptor(d); !s) return std::unexpected(s.error());
  return d;
}

base::Result<std::string> ProofType(std::string_view proof_json) {
  // The tests accept a proof of exactly 8192 bytes and refuse 8193.
  if (proof_json.empty() || proof_json.size() > kMaxProofSize) return base::Fail("bewijs heeft een ongeldige lengte");
  // Repeated keys are refused here because the lenient decode alone would not report a repeated
  // "type".
  if (auto s = CheckNoDuplicateKeys(proof_json); !s) return std::unexpected(s.error());
  ProofHead head;
  // Any decode failure becomes this one text. An absent or null type leaves head.type empty, so
  // callers get "" and must treat it as no known type.
  if (auto s = DecodeLenientStream(proof_json, head); !s) return base::Fail("bewijs is geen JSON-object");
  return head.type;
}

base::Result<WebAuthnES256Proof> ParseWebAuthnES256Proof(std::string_view proof_json) {
  WebAuthnES256Proof p;
  if (auto s =
          DecodeStrict(proof_json, p, {"type", "credential_id", "authenticator_data", "client_data_json", "signature"});
      !s)
    return std::unexpected(s.error());
  // The comparison is exact and case-sensitive.
  if (p.type != kProofWebAuthnES256) return base::Fail("type klopt niet");
  if (p.credential_id.empty() || p.credential_id.size() > kMaxCredentialIDSize)
    return base::Fail("credential_id ongeldig");
  // The 37-byte minimum covers the relying-party hash, flags and counter. Client data and
  // signature only need to be non-empty here.
  if (p.authenticator_data.size() < kMinAuthenticatorData || p.client_data_json.empty() || p.signature.empty())
    return base::Fail("bewijs onvolledig");
  return p;
}

// Walks the input one UTF-8 rune at a time, drops only '-' and ' ' (tabs stay), lower-cases with
// ICU and re-encodes. For example, "ABCD-EFGH IJKL-MNOP" becomes "abcdefghijklmnop" with ok true.
// The text is returned even when it is invalid.
std::pair<std::string, bool> NormalizeEnrollCode(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (size_t i = 0; i < typed.size();) {
    auto [r, n] = base::DecodeRune(typed, i);
    i += n;
    if (r == U'-' || r == U' ') continue;
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  const bool ok = MatchInstallCode(out);
  return {std::move(out), ok};
}

base::Result<EnrollRequest> ParseEnrollRequest(std::string_view data) {
  if (data.empty() || data.size() > kMaxEnrollRequestSize)
    return base::Fail("aanmeldverzoek heeft een ongeldige lengte");
  EnrollRequest r;
  if (auto s = DecodeStrict(data, r, {"type", "v", "code", "device_key", "host", "os", "build", "created"}); !s)
    return std::unexpected(s.error());
  if (r.type != kEnrollType || r.v != 1) return base::Fail("geen aanmeldverzoek");
  // The code must already be in normalised form, so "ABCD-EFGH-IJKL-MNOP" is refused.
  if (!MatchInstallCode(r.code)) return base::Fail("code ongeldig");
  if (!PrintableText(r.host, kMaxHostNameChars)) return base::Fail("hostnaam ongeldig");
  if (!PrintableText(r.os, kMaxVersionTextChars) || !PrintableText(r.build, kMaxVersionTextChars))
    return base::Fail("os of build ongeldig");
  if (!ParseUTC(r.created)) return base::Fail("created ongeldig");
  // The key is checked last and its parser's error is returned unchanged. The parsed key is
  // discarded.
  if (auto k = ParseP256SPKI(r.device_key); !k) return std::unexpected(k.error());
  return r;
}

}  // namespace protocol
