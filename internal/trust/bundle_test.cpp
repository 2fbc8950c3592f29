/*
 * Tests the bundle checks with a World that signs bundles with a test root and supplies a policy
 * and clock. They cover the exact edges of the validity span, the serial boundary, the built-in
 * root set refusing a bundle signed by the test root, and the abort on an undecodable built-in
 * key.
 */
#include "internal/trust/bundle.h"

#include <gtest/gtest.h>

#include "internal/trust/testing/signer.h"

namespace trust {
namespace {

// Edges: one nanosecond before issued is refused, issued itself passes, one nanosecond before
// expires passes, expires itself is refused.
TEST(VerifyBundle, FreshFromIssuedUpToButNotIncludingExpires) {
  testing::World w;
  const protocol::BundleEnvelope env = w.Signed().Record();
  const Policy p = w.Policy();
  struct {
    base::Time now;
    bool fresh;
  } cases[] = {
      {w.bundle.issued.Add(-std::chrono::nanoseconds(1)), false},
      {w.bundle.issued, true},
      {w.bundle.expires.Add(-std::chrono::nanoseconds(1)), true},
      {w.bundle.expires, false},
  };
  for (const auto& c : cases) {
    // The policy was made before the loop, so each case relies on its clock reading w.now at call
    // time.
    w.now = c.now;
    auto r = VerifyBundle(p, &env);
    EXPECT_EQ(r.has_value(), c.fresh) << c.now.RFC3339();
    if (!r) {
      // Every refused case here must fail on the span, not on the signature or serial.
      EXPECT_EQ(AsReject(r.error())->reason, "bundle_expired");
    }
  }
}

TEST(VerifyBundle, LowestSerialIsAccepted) {
  testing::World w;
  w.bundle.serial = 9;
  const protocol::BundleEnvelope env = w.Signed().Record();
  Policy p = w.Policy();
  // A bundle whose serial equals the minimum passes; raising the minimum by one refuses it with
  // the exact detail.
  p.min_serial = 9;
  EXPECT_TRUE(VerifyBundle(p, &env));
  p.min_serial = 10;
  auto r = VerifyBundle(p, &env);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsReject(r.error())->detail, "serial 9 is lager dan 10");
}

TEST(BuiltinRoots, OneRootThatTheTestRootIsNot) {
  EXPECT_EQ(BuiltinRootIDs(), std::vector<std::string>{"root-1"});
  const RootMap roots = BuiltinRoots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots.at("root-1").size(), 32u);

  // A bundle that the test root signed as root-1 is not believed by the built-in policy.
  testing::World w;
  const protocol::BundleEnvelope env = w.Signed().Record();
  const Policy p = DefaultPolicy(9);
  EXPECT_EQ(p.min_serial, 9u);
  EXPECT_TRUE(p.now);
  // Only when the built-in root key differs from the test root can the signature check be expected
  // to fail.
  if (testing::B64(roots.at("root-1")) != w.root.PublicB64()) {
    auto r = VerifyBundleSignature(p, &env);
    ASSERT_FALSE(r);
    EXPECT_EQ(AsReject(r.error())->detail, "handtekening van de bundel klopt niet");
  }
  // The allow-list takes root-dev-1 and refuses dev-1, so matching is not on a shared suffix.
  EXPECT_FALSE(RootIDAllowed("dev-1"));
  EXPECT_TRUE(RootIDAllowed("root-dev-1"));
}

TEST(BuiltinRootsDeathTest, UndecodableKeyStopsTheProgram) {
  // The placeholder key must decode to 32 bytes; a malformed key or one of the wrong length aborts
  // with the given text.
  EXPECT_EQ(MustRootKey(kPlaceholderRootKey).size(), 32u);
  EXPECT_DEATH(MustRootKey("ui5KwJaKckkNXnsWVrMqOKQIPyflgBJQrtGD_rPE3A4="), "ongeldige ingebakken root-sleutel");
  EXPECT_DEATH(MustRootKey("AAAA"), "ongeldige ingebakken root-sleutel");
}

}  // namespace
}  // namespace trust
