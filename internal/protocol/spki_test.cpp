/*
 * Tests ParseP256SPKI against the DER of a freshly generated P-256 key and against a table of
 * variants built from it or from other key types. The helpers make keys with OpenSSL, encode them
 * as SubjectPublicKeyInfo, and re-encode a copy of a key with another point format or curve
 * encoding. The canonical encoding must parse, keep its bytes and re-encode identically through
 * get(). Every variant must be refused, with an exact error text where the table names one.
 */
#include "internal/protocol/spki.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "internal/protocol/signing.h"

namespace protocol {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// With a curve, the key is made on that curve; without one, RSA gets a 1024-bit modulus and other
// types (Ed25519 here) take no parameter. A failed generation gives a null pointer.
PKey Generate(const char* type, const char* curve) {
  EVP_PKEY* k = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                      : (std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{1024})
                                                         : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  return PKey(k, &EVP_PKEY_free);
}

// i2d_PUBKEY allocates the buffer because der starts null; on failure n is not positive, so the
// result is empty.
std::vector<uint8_t> Der(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k, &der);
  std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// The same key written in another form (point format or curve encoding).
std::vector<uint8_t> DerWith(EVP_PKEY* k, const char* param, const char* value) {
  // Works on a duplicate so the caller's key keeps its canonical encoding for later cases.
  PKey copy(EVP_PKEY_dup(k), &EVP_PKEY_free);
  EXPECT_EQ(EVP_PKEY_set_utf8_string_param(copy.get(), param, value), 1);
  return Der(copy.get());
}

TEST(ParseP256SPKI, OnlyTheCanonicalFormPasses) {
  PKey p256 = Generate("EC", "P-256");
  const std::vector<uint8_t> good = Der(p256.get());
  // The canonical form is 91 bytes; a different size means the fixture, not the parser, is off.
  ASSERT_EQ(good.size(), kP256SPKILen);

  auto key = ParseP256SPKI(good);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(key->spki), good);
  // Re-encoding the key object from get() must give back the input, so the lazily made key matches
  // the parsed point.
  EXPECT_EQ(Der(key->get()), good);
  // Offsets: 26 bytes of header (sequences, the two OIDs, bit string tag, length and spare-bit
  // count at byte 25), the 0x04 uncompressed marker at 26, x at 27..58 and y at 59..90.
  EXPECT_TRUE(std::equal(key->x.begin(), key->x.end(), good.begin() + 27));
  EXPECT_TRUE(std::equal(key->y.begin(), key->y.end(), good.begin() + 59));
  // The device id must have the fixed length and use only the URL-safe base64 alphabet, with no
  // padding.
  std::string id = DeviceID(good);
  EXPECT_EQ(id.size(), kDeviceIDLen);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

  auto with_trailing = good;
  with_trailing.push_back(0);
  auto off_curve = good;
  // Flipping the lowest bit of y moves the point off the curve while the DER stays well formed.
  off_curve.back() ^= 1;
  auto spare_bits = good;
  spare_bits[25] = 1;  // the bit string's count of spare bits
  // The same structure with a long-form length (not DER).
  std::vector<uint8_t> long_len = good;
  // Inserting 0x81 turns the outer length 0x59 into the long form 81 59; the input also grows to
  // 92 bytes, so any refusal counts.
  long_len.insert(long_len.begin() + 1, 0x81);

  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    const base::Error* want;  // nullptr: refused with any of the texts
  };
  // Empty input and 513 bytes fall outside 1..kMaxSPKILen and fail on length before any parsing.
  const std::vector<Case> cases = {
      {"empty", {}, &ErrSPKILength},
      {"513 bytes", std::vector<uint8_t>(513, 0x30), &ErrSPKILength},
      {"garbage", {0x30, 0x03, 0x01, 0x01, 0xff}, &ErrSPKIUnparsable},
      {"trailing byte", with_trailing, &ErrSPKIUnparsable},
      {"compressed point", DerWith(p256.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed"),
       &ErrSPKIUnparsable},
      {"hybrid point", DerWith(p256.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "hybrid"), &ErrSPKIUnparsable},
      {"explicit parameters", DerWith(p256.get(), OSSL_PKEY_PARAM_EC_ENCODING, "explicit"), &ErrSPKIUnparsable},
      {"point off the curve", off_curve, &ErrSPKIUnparsable},
      {"P-384", Der(Generate("EC", "P-384").get()), &ErrSPKINotP256},
      {"RSA", Der(Generate("RSA", nullptr).get()), &ErrSPKINotP256},
      {"Ed25519", Der(Generate("ED25519", nullptr).get()), &ErrSPKINotP256},
      {"spare bits", spare_bits, nullptr},
      {"long-form length", long_len, nullptr},
  };
  // Every case must fail; the error text is compared only where want is set.
  for (const auto& c : cases) {
    auto r = ParseP256SPKI(c.in);
    ASSERT_FALSE(r) << c.name;
    if (c.want) {
      EXPECT_EQ(r.error().Text(), c.want->Text()) << c.name;
    }
  }
}

}  // namespace
}  // namespace protocol
