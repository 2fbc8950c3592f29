// Approval chains: an approver passkey of the bundle admits a further passkey, which may admit one
// more, at most three links deep, with rights that can only narrow along the chain.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/protocol/bundle.h"
#include "internal/trust/reject.h"

namespace trust {

// How far in the future an approval's start may lie (the approver's clock may run ahead of ours).
inline constexpr base::Duration kApprovalClockSkew = std::chrono::minutes(5);

// The suffix that marks an approved credential's label.
inline constexpr std::string_view kApprovedLabelSuffix = " (goedgekeurd)";

struct ChainResult {
  protocol::Operator op;                  // the operator of the first approver
  protocol::Credential credential;        // made from the last approval
  std::vector<protocol::Approval> approvals;
  std::vector<protocol::Bytes> approvers;  // credential id that signed each link
};

// Verifies chain_json against bundle (which may be null) at time now. Refusals: C4c, with reason
// approval_expired for validity times and approval_invalid for everything else.
base::Result<ChainResult> VerifyChain(const protocol::Bundle* bundle, std::string_view chain_json, base::Time now);

}  // namespace trust
