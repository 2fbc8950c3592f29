#include "internal/trust/crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

namespace trust::crypto {
namespace {

struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

// Fetched once: implicit fetching by name on every call costs a provider lookup each time.
const EVP_MD* SHA256MD() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Digest Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Digest out{};
  MDCtx ctx(EVP_MD_CTX_new());
  unsigned int n = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), SHA256MD(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != out.size()) {
    std::fputs("SHA-256 is niet beschikbaar\n", stderr);
    std::abort();
  }
  return out;
}

Digest Sha256(std::string_view text) {
  return Sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("de willekeurbron van het systeem faalt\n", stderr);
    std::abort();
  }
}

bool VerifyEd25519(std::span<const uint8_t> public_key, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (public_key.size() != 32 || sig.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MDCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

bool VerifyES256DER(EVP_PKEY* key, std::span<const uint8_t> data, std::span<const uint8_t> der_sig) {
  if (key == nullptr || der_sig.empty() || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  // Hashing here and verifying the digest skips a digest fetch and context per call.
  const Digest digest = Sha256(data);
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der_sig.data(), der_sig.size(), digest.data(), digest.size()) == 1;
}

PKey KeyFromSPKI(std::span<const uint8_t> spki) {
  const unsigned char* p = spki.data();
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (key && p != spki.data() + spki.size()) return nullptr;  // trailing bytes
  return key;
}

}  // namespace trust::crypto
