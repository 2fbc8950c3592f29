#include "internal/trust/crypto.h"

#include <gtest/gtest.h>

#include "internal/trust/testing/signer.h"

namespace trust {
namespace {

using testing::Bytes;
using testing::ToBytes;

TEST(Crypto, Ed25519VerifiesOnlyTheExactFramedMessage) {
  testing::Ed25519Key root(3);
  const Bytes msg = ToBytes("inhoud");
  const Bytes sig = root.Sign("brindlemark/bundle/v1", msg);
  Bytes framed = ToBytes("brindlemark/bundle/v1");
  framed.push_back(0);
  framed.insert(framed.end(), msg.begin(), msg.end());

  EXPECT_TRUE(crypto::VerifyEd25519(root.Public(), framed, sig));
  EXPECT_FALSE(crypto::VerifyEd25519(root.Public(), msg, sig));  // without the context
  Bytes bad = sig;
  bad[10] ^= 0x20;
  EXPECT_FALSE(crypto::VerifyEd25519(root.Public(), framed, bad));
  EXPECT_FALSE(crypto::VerifyEd25519(testing::Ed25519Key(4).Public(), framed, sig));
  EXPECT_FALSE(crypto::VerifyEd25519(Bytes(31), framed, sig));
  EXPECT_FALSE(crypto::VerifyEd25519(root.Public(), framed, std::span(sig).first(63)));
}

TEST(Crypto, ES256DERSignature) {
  testing::Passkey key;
  const Bytes data = ToBytes("authenticatorData||hash");
  const Bytes sig = key.SignDER(data);
  auto pub = crypto::KeyFromSPKI(key.SPKI());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(crypto::VerifyES256DER(pub.get(), data, sig));
  EXPECT_FALSE(crypto::VerifyES256DER(pub.get(), ToBytes("other"), sig));
  Bytes trailing = sig;
  trailing.push_back(0);
  EXPECT_FALSE(crypto::VerifyES256DER(pub.get(), data, trailing));
  EXPECT_FALSE(crypto::VerifyES256DER(pub.get(), data, {}));
  auto other = crypto::KeyFromSPKI(testing::Passkey().SPKI());
  EXPECT_FALSE(crypto::VerifyES256DER(other.get(), data, sig));
}

TEST(Crypto, ConstantTimeEqual) {
  const Bytes a = {1, 2, 3}, b = {1, 2, 4};
  EXPECT_TRUE(crypto::ConstantTimeEqual(a, a));
  EXPECT_FALSE(crypto::ConstantTimeEqual(a, b));
  EXPECT_FALSE(crypto::ConstantTimeEqual(a, std::span(a).first(2)));
  EXPECT_TRUE(crypto::ConstantTimeEqual({}, {}));
}

}  // namespace
}  // namespace trust
