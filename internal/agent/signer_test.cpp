#include "internal/agent/signer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace agent {
namespace {

// Checks a 64-byte r||s signature over context, a zero byte and message against a DER public key.
bool Verify(const std::vector<uint8_t>& spki, std::string_view context, std::span<const uint8_t> msg,
            const std::vector<uint8_t>& sig) {
  const uint8_t* p = spki.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, long(spki.size())), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> s(ECDSA_SIG_new(), ECDSA_SIG_free);
  ECDSA_SIG_set0(s.get(), BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(s.get(), &der);
  std::string data(context);
  data.push_back('\0');
  data.append(reinterpret_cast<const char*>(msg.data()), msg.size());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), der, size_t(derLen), reinterpret_cast<const uint8_t*>(data.data()),
                                   data.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

TEST(EphemeralSigner, SignsVerifiablyWithFixedWidthScalars) {
  auto signer = NewEphemeralSigner();
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  const auto spki = (*signer)->SPKI();
  const uint8_t* p = spki.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, long(spki.size())), EVP_PKEY_free);
  ASSERT_TRUE(key);
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");

  // About one signature in 128 has an r or s that starts with a zero byte: sign until one did. Every
  // signature must be 64 bytes and verify, and the context must be bound in.
  const std::vector<uint8_t> msg = {1, 2, 3};
  bool sawLeadingZero = false;
  for (int i = 0; i < 5000 && !sawLeadingZero; ++i) {
    auto sig = (*signer)->Sign("brindlemark/test", msg);
    ASSERT_TRUE(sig.has_value());
    ASSERT_EQ(sig->size(), 64u);
    ASSERT_TRUE(Verify(spki, "brindlemark/test", msg, *sig)) << i;
    if (i == 0) {
      EXPECT_FALSE(Verify(spki, "brindlemark/other", msg, *sig));
    }
    sawLeadingZero = (*sig)[0] == 0 || (*sig)[32] == 0;
  }
  EXPECT_TRUE(sawLeadingZero);
}

TEST(EphemeralSigner, EveryKeyIsNew) {
  auto a = NewEphemeralSigner();
  auto b = NewEphemeralSigner();
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->SPKI(), (*b)->SPKI());
}

}  // namespace
}  // namespace agent
