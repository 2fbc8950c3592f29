/*
 * Verifies an approval chain against a bundle at a given time. Each link's proof is checked
 * against the signer's key: for the first link an approver credential of the bundle, for later
 * ones the credential the previous link approved. The link's approval is parsed only after its
 * signature holds, then checked for epoch, operator, validity times, narrowing of rights and reuse
 * of credentials. The accepted approvals build ChainResult, whose credential is made from the last
 * approval.
 */
#include "internal/trust/chain.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/protocol/descriptor.h"
#include "internal/protocol/signing.h"
#include "internal/protocol/spki.h"
#include "internal/trust/proof.h"

namespace trust {
namespace {

namespace check = protocol::check;
namespace reason = protocol::reason;

// Every refusal other than a validity time is C4c approval_invalid.
std::unexpected<base::Error> Invalid(std::string detail) {
  return Refuse(check::kC4c, reason::kApprovalInvalid, std::move(detail));
}

// A linear search; the chain is bounded at three links, so the lists stay short.
bool Contains(const std::vector<protocol::Bytes>& set, const protocol::Bytes& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

base::Result<ChainResult> VerifyChain(const protocol::Bundle* bundle, std::string_view chain_json, base::Time now) {
  // An approval_epoch of 0 means approvals are off; a null bundle gets the same refusal.
  if (bundle == nullptr || bundle->approval_epoch == 0) {
    return Invalid("goedkeuren van apparaten staat niet aan in deze bundel");
  }
  auto links = protocol::ParseChain(chain_json);
  if (!links) return Invalid(fmt::format("keten: {}", links.error().Text()));

  ChainResult result;
  // Ids and keys are tracked apart, so a credential cannot return under a new id or with a new
  // key.
  std::vector<protocol::Bytes> approved_ids, approved_keys;
  for (size_t i = 0; i < links->size(); ++i) {
    const protocol::ChainLink& link = (*links)[i];
    // Link numbers in messages are 1-based.
    const size_t n = i + 1;

    auto proof = protocol::ParseWebAuthnES256Proof(link.proof.text);
    if (!proof) {
      return Invalid(fmt::format("schakel {}: geen geldig webauthn-es256-bewijs: {}", n, proof.error().Text()));
    }

    // The signer: an approver credential of the bundle for the first link, the credential that
    // the previous link approved for the others.
    const protocol::Bytes* signer_key = nullptr;
    // Whether the signer may grant unattended use; a link may grant it only if its signer has it.
    bool signer_unattended = false;
    if (n == 1) {
      auto match = bundle->FindCredential(proof->credential_id.view());
      // The first signer must be a bundle credential marked approver; an unknown id gets the same
      // message.
      if (!match || !match->credential->approver) {
        return Invalid("schakel 1: de goedkeurder staat niet in de bundel met approver");
      }
      // The operator is fixed by the first signer; every later approval must name the same one.
      result.op = *match->op;
      signer_key = &match->credential->spki;
      signer_unattended = match->credential->unattended;
    } else {
      const protocol::Approval& prev = result.approvals.back();
      // Link n must be signed by the credential approved in link n-1, with that approval's
      // approver flag.
      if (proof->credential_id != prev.credential.id) {
        return Invalid(fmt::format("schakel {} is niet getekend door het credential van schakel {}", n, n - 1));
      }
      if (!prev.approver) return Invalid(fmt::format("schakel {} mag niets goedkeuren (approver is false)", n - 1));
      signer_key = &prev.credential.spki;
      signer_unattended = prev.unattended;
    }
    // Pushed before the signature check; on any refusal the whole result is dropped, so this is
    // harmless.
    result.approvers.push_back(proof->credential_id);

    // The signer's SPKI is parsed again for each link; a non-canonical key refuses the link.
    auto key = protocol::ParseP256SPKI(signer_key->span());
    if (!key) return Invalid(fmt::format("schakel {}: sleutel van de goedkeurder is ongeldig", n));
    // The challenge is derived from this link's approval bytes, so a proof made over another
    // approval fails (C5b).
    const auto challenge = protocol::ApprovalChallenge(link.approval_b64.span());
    if (auto ok = VerifyWebAuthnES256(key->get(), *bundle, challenge, *proof); !ok) {
      // The inner refusal's detail and check code are folded into a C4c refusal for this link.
      const Reject* r = AsReject(ok.error());
      return Invalid(fmt::format("schakel {}: {} ({})", n, r->detail, r->check));
    }

    // The approval is parsed only after its signature holds.
    auto approval = protocol::ParseApproval(link.approval_b64.view());
    if (!approval) return Invalid(fmt::format("schakel {}: {}", n, approval.error().Text()));
    if (approval->epoch != bundle->approval_epoch) {
      return Invalid(fmt::format("schakel {} hoort bij tijdperk {}, de bundel heeft {}", n, approval->epoch,
                                 bundle->approval_epoch));
    }
    if (approval->op != result.op.id) {
      return Invalid(fmt::format("schakel {} noemt operator {}, de goedkeurder is van {}", n,
                                 base::Quote(approval->op), base::Quote(result.op.id)));
    }
    // Example: with now at 12:00, an approval issued at 12:05 passes and one issued at 12:05:01 is
    // refused.
    if (approval->issued_at > now.Add(kApprovalClockSkew)) {
      return Refuse(check::kC4c, reason::kApprovalExpired,
                    fmt::format("schakel {} is pas geldig vanaf {}", n, approval->issued));
    }
    // An approval that expires exactly at now is refused.
    if (!(now < approval->expires_at)) {
      return Refuse(check::kC4c, reason::kApprovalExpired,
                    fmt::format("schakel {} is verlopen op {}", n, approval->expires));
    }
    // A later link may not outlive its approver; the first link is bounded only by its own expiry.
    if (n > 1 && approval->expires_at > result.approvals.back().expires_at) {
      return Invalid(fmt::format("schakel {} geldt langer dan de goedkeurder", n));
    }
    // Rights only narrow: unattended use cannot be granted by a signer lacking it.
    if (approval->unattended && !signer_unattended) {
      return Invalid(fmt::format("schakel {} geeft Farreach, maar de goedkeurder heeft die niet", n));
    }
    const protocol::ApprovedCredential& c = approval->credential;
    // The new credential must be new to the bundle, by id and by key.
    if (bundle->FindCredential(c.id.view()) || bundle->HasSPKI(c.spki.view())) {
      return Invalid(fmt::format("schakel {} keurt een credential uit de bundel goed", n));
    }
    // Nor may it repeat one approved earlier in this chain.
    if (Contains(approved_ids, c.id) || Contains(approved_keys, c.spki)) {
      return Invalid(fmt::format("schakel {} keurt een credential uit de keten opnieuw goed", n));
    }
    approved_ids.push_back(c.id);
    approved_keys.push_back(c.spki);
    result.approvals.push_back(std::move(*approval));
  }

  // ParseChain refuses an empty chain, so a last approval exists here.
  const protocol::Approval& last = result.approvals.back();
  result.credential.id = last.credential.id;
  result.credential.alg = last.credential.alg;
  result.credential.spki = last.credential.spki;
  // The suffix marks the label as coming from an approval.
  result.credential.label = last.credential.label + std::string(kApprovedLabelSuffix);
  result.credential.unattended = last.unattended;
  result.credential.approver = last.approver;
  return result;
}

}  // namespace trust
