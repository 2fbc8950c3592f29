/*
 * Parses and checks the operators' signed records: the trust bundle, an approval and an offer's
 * chain of links. Each parser first bounds the input size, then decodes strict JSON with a list of
 * required top-level members, then applies field rules in a fixed order and returns the first
 * failure as its error. Bundle and approval share CheckSpan, which also fills their parsed times.
 * The bundle's operator rules keep sets of ids and keys across the whole bundle, so uniqueness
 * holds between operators as well as within one.
 */
#include "internal/protocol/bundle.h"

#include <fmt/format.h>

#include <set>

#include "internal/base/format.h"
#include "internal/protocol/checks.h"
#include "internal/protocol/patterns.h"
#include "internal/protocol/spki.h"

namespace protocol {
namespace {

// Checks issued and expires of a signed record and returns them parsed. too_long is the record's
// own text for a span above the limit.
base::Status CheckSpan(std::string_view issued, std::string_view expires, std::string_view too_long,
                       base::Time& issued_at, base::Time& expires_at) {
  auto i = ParseUTC(issued);
  if (!i) return base::Fail("issued is geen RFC 3339-tijd in UTC");
  auto e = ParseUTC(expires);
  if (!e) return base::Fail("expires is geen RFC 3339-tijd in UTC");
  if (!(*e > *i)) return base::Fail("expires ligt niet na issued");
  // A span of exactly kMaxValidity passes; only a longer one, even by a nanosecond, is refused.
  if (e->Sub(*i) > kMaxValidity) return base::Fail(std::string(too_long));
  // The outputs are written only after every check has passed.
  issued_at = *i;
  expires_at = *e;
  return {};
}

base::Status CheckOperators(const Bundle& b) {
  // The operator count is checked before any operator, so an overlong list reports the count even
  // when its entries are also faulty.
  if (b.operators.size() > kMaxOperators) return base::Fail("te veel operators");
  // The sets hold views into b's strings and bytes, so they are only valid while b is unchanged.
  // Credential ids and keys go into one set each for all operators, so an id or key used by two
  // operators counts as a duplicate.
  std::set<std::string_view> op_ids, cred_ids, keys;
  for (const Operator& op : b.operators) {
    const std::string q = base::Quote(op.id);
    if (!MatchIdentifier(op.id) || !op_ids.insert(op.id).second)
      return base::Fail(fmt::format("operator-id {} ongeldig of dubbel", q));
    if (!PrintableText(op.name, kMaxLabelChars) || !PrintableText(op.org, kMaxLabelChars))
      return base::Fail(fmt::format("naam of organisatie van {} ongeldig", q));
    // The count is checked before the operator's credentials, so a list of nine reports the count
    // and not a fault inside one credential.
    if (op.credentials.empty() || op.credentials.size() > kMaxCredentialsPerOperator)
      return base::Fail(fmt::format("operator {} heeft een ongeldig aantal credentials", q));
    for (const Credential& c : op.credentials) {
      if (c.id.empty() || c.id.size() > kMaxCredentialIDSize || !cred_ids.insert(c.id.view()).second)
        return base::Fail(fmt::format("credential-id bij {} ongeldig of dubbel", q));
      if (c.alg != kAlgES256) return base::Fail(fmt::format("credential bij {} heeft alg {}", q, base::Quote(c.alg)));
      // The SPKI must parse as a P-256 key; the duplicate check after it compares the raw bytes,
      // not the parsed keys.
      if (auto k = ParseP256SPKI(c.spki); !k)
        return base::Fail(base::Wrap(k.error(), fmt::format("credential bij {}", q)));
      if (!keys.insert(c.spki.view()).second)
        return base::Fail(fmt::format("dezelfde sleutel staat twee keer in de bundel (bij {})", q));
      if (!PrintableText(c.label, kMaxLabelChars))
        return base::Fail(fmt::format("label van credential bij {} ongeldig", q));
    }
  }
  return {};
}

base::Status Validate(Bundle& b) {
  // The order of these checks decides which message a bundle with several faults gets; the tests
  // pin that order.
  if (b.type != kBundleType || b.v != 1) return base::Fail("type of v klopt niet");
  if (b.serial == 0) return base::Fail("serial moet minstens 1 zijn");
  if (auto s = CheckSpan(b.issued, b.expires, "bundel is langer dan 180 dagen geldig", b.issued_at, b.expires_at); !s)
    return s;
  if (!MatchHostName(b.rp_id)) return base::Fail("rp_id ongeldig");
  if (b.origins.empty() || b.origins.size() > kMaxOrigins) return base::Fail("origins ongeldig");
  for (const std::string& o : b.origins)
    if (!ValidOrigin(o)) return base::Fail(fmt::format("origin {} ongeldig", base::Quote(o)));
  // An empty operator list passes here.
  if (auto s = CheckOperators(b); !s) return s;
  if (b.approval_epoch > kMaxApprovalEpoch) return base::Fail("approval_epoch te groot");
  // An absent release_keys is already refused by the decoder as a required member; this check
  // catches an explicit null. An empty list passes.
  if (!b.release_keys) return base::Fail("release_keys ontbreekt");
  // Each key needs an id of 1..kMaxKeyIDSize bytes, the exact alg string and exactly 32 key bytes.
  for (const ReleaseKey& k : *b.release_keys)
    if (k.id.empty() || k.id.size() > kMaxKeyIDSize || k.alg != kAlgEd25519 || k.key.size() != 32)
      return base::Fail("release-sleutel ongeldig");
  return {};
}

}  // namespace

// Only the first colon after the scheme splits host from port, so with no colon the whole rest,
// including any path or user part, must pass MatchHostName.
bool ValidOrigin(std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  if (!origin.starts_with(kScheme)) return false;
  std::string_view rest = origin.substr(kScheme.size());
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return MatchHostName(rest);
  return MatchHostName(rest.substr(0, colon)) && MatchPort(rest.substr(colon + 1));
}

// A linear scan in operator order, then credential order; the returned pointers point into this
// bundle's vectors and stay valid only while those vectors are unchanged.
std::optional<Bundle::Match> Bundle::FindCredential(std::string_view credential_id) const {
  for (const Operator& op : operators)
    for (const Credential& c : op.credentials)
      if (c.id.view() == credential_id) return Match{&op, &c};
  return std::nullopt;
}

bool Bundle::HasSPKI(std::string_view spki) const {
  for (const Operator& op : operators)
    for (const Credential& c : op.credentials)
      if (c.spki.view() == spki) return true;
  return false;
}

// bundle_b64 and sig hold decoded bytes, so these limits count bytes, not base64 characters.
base::Status BundleEnvelope::Validate() const {
  if (root_key_id.empty() || root_key_id.size() > kMaxKeyIDSize) return base::Fail("root_key_id ongeldig");
  if (bundle_b64.empty() || bundle_b64.size() > kMaxBundleSize) return base::Fail("bundel heeft een ongeldige lengte");
  if (sig.size() != 64) return base::Fail("handtekening heeft een ongeldige lengte");
  return {};
}

base::Result<Bundle> ParseBundle(std::string_view data) {
  // The size bound comes before decoding, which limits the work spent on oversized input.
  if (data.size() > kMaxBundleSize) return base::Fail("bundel te groot");
  Bundle b;
  // approval_epoch is not in the required list, so when it is absent it stays 0.
  if (auto s = DecodeStrict(
          data, b, {"type", "v", "serial", "issued", "expires", "rp_id", "origins", "operators", "release_keys"});
      !s)
    return std::unexpected(s.error());
  if (auto s = Validate(b); !s) return std::unexpected(s.error());
  return b;
}

base::Result<Approval> ParseApproval(std::string_view data) {
  if (data.empty() || data.size() > kMaxApprovalSize) return base::Fail("goedkeuring ontbreekt of is te groot");
  Approval a;
  // unattended is not required; members inside credential are not required either, and an absent
  // one fails its own rule below.
  if (auto s = DecodeStrict(data, a, {"type", "v", "epoch", "operator", "credential", "approver", "issued", "expires"});
      !s)
    return std::unexpected(s.error());
  if (a.type != kApprovalType || a.v != 1) return base::Fail("type of v klopt niet");
  // Unlike a bundle's approval_epoch, an approval's epoch must be at least 1.
  if (a.epoch == 0 || a.epoch > kMaxApprovalEpoch) return base::Fail("epoch ongeldig");
  if (!MatchIdentifier(a.op)) return base::Fail("operator ongeldig");
  const ApprovedCredential& c = a.credential;
  if (c.id.empty() || c.id.size() > kMaxCredentialIDSize) return base::Fail("credential.id ongeldig");
  if (c.alg != kAlgES256) return base::Fail(fmt::format("credential.alg is {}", base::Quote(c.alg)));
  if (auto k = ParseP256SPKI(c.spki); !k) return base::Fail(base::Wrap(k.error(), "credential.spki"));
  if (!PrintableText(c.label, kMaxLabelChars)) return base::Fail("credential.label ongeldig");
  if (auto s = CheckSpan(a.issued, a.expires, "goedkeuring is langer dan 180 dagen geldig", a.issued_at, a.expires_at);
      !s)
    return std::unexpected(s.error());
  return a;
}

base::Result<std::vector<ChainLink>> ParseChain(std::string_view chain_json) {
  std::vector<ChainLink> links;
  if (auto s = DecodeStrictArray(chain_json, links); !s) return std::unexpected(s.error());
  // The count is checked before any link, and the link numbers in messages count from 1.
  if (links.size() < kMinChainLinks || links.size() > kMaxChainLinks)
    return base::Fail("keten moet 1 tot 3 schakels hebben");
  for (size_t n = 0; n < links.size(); ++n) {
    const ChainLink& l = links[n];
    if (l.approval_b64.empty() || l.approval_b64.size() > kMaxApprovalSize)
      return base::Fail(fmt::format("schakel {}: approval_b64 ontbreekt of is te groot", n + 1));
    if (l.proof.empty() || l.proof.text.size() > kMaxProofSize)
      return base::Fail(fmt::format("schakel {}: proof ontbreekt of is te groot", n + 1));
  }
  return links;
}

}  // namespace protocol
