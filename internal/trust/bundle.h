// Believing a trust bundle: a built-in root signed it, it is not older than the last one we
// accepted, and this PC's clock lies inside its validity span.
#pragma once

#include "internal/base/error.h"
#include "internal/protocol/bundle.h"
#include "internal/trust/policy.h"
#include "internal/trust/reject.h"

namespace trust {

// Checks the root's signature over the bundle bytes, and only then parses them. env may be null
// (no bundle). Refusals: C1 bundle_invalid.
base::Result<protocol::Bundle> VerifyBundleSignature(const Policy& policy, const protocol::BundleEnvelope* env);

// Rollback first (C2 bundle_rollback), then the validity span on the policy's clock, with no
// tolerance for skew (C2 bundle_expired).
base::Status CheckBundleFreshness(const Policy& policy, const protocol::Bundle& bundle);

// VerifyBundleSignature, then CheckBundleFreshness.
base::Result<protocol::Bundle> VerifyBundle(const Policy& policy, const protocol::BundleEnvelope* env);

}  // namespace trust
