/*
 * Decides whether a trust bundle is believed. VerifyBundleSignature checks the root id against the
 * build's allow-list, looks up the root key in the policy, verifies the Ed25519 signature over the
 * context-framed bundle bytes, and only then parses them. CheckBundleFreshness compares the serial
 * with the policy's minimum and the validity span with the policy's clock. VerifyBundle runs both
 * in that order, returning the first refusal.
 */
#include "internal/trust/bundle.h"

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/protocol/signing.h"
#include "internal/trust/crypto.h"

namespace trust {

namespace check = protocol::check;
namespace reason = protocol::reason;

base::Result<protocol::Bundle> VerifyBundleSignature(const Policy& policy, const protocol::BundleEnvelope* env) {
  // Every refusal of this stage is C1 bundle_invalid; only the detail differs.
  auto refuse = [](std::string detail) { return Refuse(check::kC1, reason::kBundleInvalid, std::move(detail)); };
  if (env == nullptr) return refuse("geen bundel");
  if (auto ok = env->Validate(); !ok) return refuse(fmt::format("envelop: {}", ok.error().Text()));
  // The allow-list comes before the policy lookup, so a root id the build refuses fails even if
  // the policy holds a key for it.
  if (!RootIDAllowed(env->root_key_id)) {
    return refuse(fmt::format("root {} is in deze build niet toegestaan", base::Quote(env->root_key_id)));
  }
  const auto root = policy.roots.find(env->root_key_id);
  // 32 bytes is an Ed25519 public key; a key of another size is treated as an unknown root.
  if (root == policy.roots.end() || root->second.size() != 32) {
    return refuse(fmt::format("root {} is onbekend", base::Quote(env->root_key_id)));
  }
  // The signature covers the bytes framed with the bundle context, so a signature made for another
  // context does not verify here.
  const auto framed = protocol::SignedMessage(protocol::Context::kBundle, env->bundle_b64.span());
  if (!crypto::VerifyEd25519(root->second, framed, env->sig.span())) {
    return refuse("handtekening van de bundel klopt niet");
  }
  // Parsing happens only after the signature holds, so unsigned input never reaches the bundle
  // parser.
  auto bundle = protocol::ParseBundle(env->bundle_b64.view());
  if (!bundle) return refuse(fmt::format("inhoud: {}", bundle.error().Text()));
  return bundle;
}

base::Status CheckBundleFreshness(const Policy& policy, const protocol::Bundle& bundle) {
  // A serial equal to min_serial passes; only a lower one is a rollback.
  if (bundle.serial < policy.min_serial) {
    return Refuse(check::kC2, reason::kBundleRollback,
                  fmt::format("serial {} is lager dan {}", bundle.serial, policy.min_serial));
  }
  const base::Time now = policy.Now();
  // Valid on the half-open span from issued up to, but not including, expires.
  if (bundle.issued_at > now || now >= bundle.expires_at) {
    return Refuse(check::kC2, reason::kBundleExpired,
                  fmt::format("de bundel is geldig van {} tot {}, en de klok van deze pc staat op {}. Staat de klok "
                              "van deze pc verkeerd, dan lijkt een geldige bundel verlopen",
                              bundle.issued, bundle.expires, now.RFC3339()));
  }
  return {};
}

base::Result<protocol::Bundle> VerifyBundle(const Policy& policy, const protocol::BundleEnvelope* env) {
  auto bundle = VerifyBundleSignature(policy, env);
  if (!bundle) return bundle;
  // The Status error is moved into the Result's unexpected form.
  if (auto fresh = CheckBundleFreshness(policy, *bundle); !fresh) return std::unexpected(fresh.error());
  return bundle;
}

}  // namespace trust
