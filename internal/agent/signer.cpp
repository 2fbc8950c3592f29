/*
 * Makes a P-256 key that lives only in memory and signs with it. NewEphemeralSigner generates the
 * key, encodes its public half once as DER SubjectPublicKeyInfo, and hands both to
 * ephemeralSigner, whose SPKI returns that stored encoding. Sign hashes the context, a zero byte
 * and the message with SHA-256, then turns OpenSSL's DER signature into a fixed 64-byte r||s. Each
 * OpenSSL failure becomes a base::Error that carries the first queued OpenSSL reason.
 */
#include "internal/agent/signer.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace agent {
namespace {

constexpr size_t kScalar = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Takes the oldest queued OpenSSL error, then clears the whole queue so a later failure cannot
// report a stale reason; on an empty queue the text is only what.
base::Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return base::Error(text);
}

class ephemeralSigner final : public Signer {
 public:
  ephemeralSigner(Pkey key, std::vector<uint8_t> spki) : key_(std::move(key)), spki_(std::move(spki)) {}

  std::vector<uint8_t> SPKI() const override { return spki_; }

  base::Result<std::vector<uint8_t>> Sign(std::string_view context, std::span<const uint8_t> message) override {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
      return base::Fail(OpenSSLError("ondertekenen"));
    }
    // The zero byte keeps context and message apart: context "ab" with message "c" hashes "ab\0c",
    // unlike "a" with "bc".
    const uint8_t zero = 0;
    if (EVP_DigestSignUpdate(ctx.get(), context.data(), context.size()) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), &zero, 1) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), message.data(), message.size()) != 1) {
      return base::Fail(OpenSSLError("ondertekenen"));
    }
    size_t derLen = 0;
    // The first call, with no buffer, gives the largest DER length; the second sets derLen to the
    // actual length.
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &derLen) != 1) return base::Fail(OpenSSLError("ondertekenen"));
    std::vector<uint8_t> der(derLen);
    if (EVP_DigestSignFinal(ctx.get(), der.data(), &derLen) != 1) return base::Fail(OpenSSLError("ondertekenen"));
    const uint8_t* p = der.data();
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, long(derLen)));
    if (!sig) return base::Fail(OpenSSLError("ondertekenen"));
    // r and s are left-padded to their full width: a value with leading zero bytes still takes 32.
    std::vector<uint8_t> out(2 * kScalar);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), kScalar) != int(kScalar) ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + kScalar, kScalar) != int(kScalar)) {
      return base::Fail(OpenSSLError("ondertekenen"));
    }
    return out;
  }

 private:
  Pkey key_;
  std::vector<uint8_t> spki_;
};

}  // namespace

base::Result<std::unique_ptr<Signer>> NewEphemeralSigner() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(OpenSSLError("sleutel maken"));
  uint8_t* der = nullptr;
  // Given a pointer to null, i2d_PUBKEY allocates der itself, so it is copied out and freed.
  const int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return base::Fail(OpenSSLError("sleutel maken"));
  std::vector<uint8_t> spki(der, der + n);
  OPENSSL_free(der);
  return std::make_unique<ephemeralSigner>(std::move(key), std::move(spki));
}

}  // namespace agent
