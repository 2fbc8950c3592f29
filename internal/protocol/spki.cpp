#include "internal/protocol/spki.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <openssl/ec.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace protocol {

const base::Error ErrSPKILength = base::Error::Sentinel("SPKI heeft een ongeldige lengte");
const base::Error ErrSPKIUnparsable = base::Error::Sentinel("SPKI is niet te parseren");
const base::Error ErrSPKINotP256 = base::Error::Sentinel("SPKI is geen ECDSA P-256-sleutel");
const base::Error ErrSPKINotCanonical = base::Error::Sentinel("SPKI is niet in de vaste codering");

struct P256PublicKey::Cell {
  std::once_flag once;
  EVP_PKEY* pkey = nullptr;
  Cell() = default;
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;
  ~Cell() { EVP_PKEY_free(pkey); }
};

namespace {

struct PubkeyFree {
  void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
};

// The canonical form up to the coordinates: SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 },
// BIT STRING with no spare bits }, whose content starts with 0x04 (uncompressed); then X and Y.
constexpr uint8_t kCanonicalPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce,
                                        0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                        0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
constexpr size_t kPointOffset = sizeof kCanonicalPrefix - 1;  // the 0x04 byte
static_assert(kPointOffset + 65 == kP256SPKILen);

// The curve, made once and only read afterwards.
const EC_GROUP* P256Group() {
  static const EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return g;
}

// A key with the curve's parameters, to copy them from; made once.
EVP_PKEY* P256Template() {
  static EVP_PKEY* t = [] {
    EVP_PKEY* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (ctx && EVP_PKEY_paramgen_init(ctx) == 1 && EVP_PKEY_CTX_set_group_name(ctx, "prime256v1") == 1) {
      EVP_PKEY_paramgen(ctx, &params);
    }
    EVP_PKEY_CTX_free(ctx);
    return params;
  }();
  return t;
}

// The canonical encoding is read without the general decoder, which costs some hundred
// microseconds per key in OpenSSL 3: the fixed prefix, then the point, which must lie on the curve.
bool CanonicalPoint(std::span<const uint8_t> spki) {
  if (spki.size() != kP256SPKILen || std::memcmp(spki.data(), kCanonicalPrefix, sizeof kCanonicalPrefix) != 0) {
    return false;
  }
  const EC_GROUP* group = P256Group();
  if (group == nullptr) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group), &EC_POINT_free);
  return point && EC_POINT_oct2point(group, point.get(), spki.data() + kPointOffset, 65, nullptr) == 1;
}

// A key object for a point that CanonicalPoint accepted.
EVP_PKEY* KeyFromPoint(std::span<const uint8_t> spki) {
  EVP_PKEY* tmpl = P256Template();
  if (tmpl == nullptr || spki.size() != kP256SPKILen) return nullptr;
  EVP_PKEY* key = EVP_PKEY_new();
  if (key && (EVP_PKEY_copy_parameters(key, tmpl) != 1 ||
              EVP_PKEY_set1_encoded_public_key(key, spki.data() + kPointOffset, 65) != 1)) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

P256PublicKey MakeKey(std::span<const uint8_t> spki, EVP_PKEY* pkey) {
  P256PublicKey key;
  key.spki.assign(spki.begin(), spki.end());
  // The last 65 bytes are 0x04, X and Y.
  std::copy_n(spki.end() - 64, 32, key.x.begin());
  std::copy_n(spki.end() - 32, 32, key.y.begin());
  key.cell = std::make_shared<P256PublicKey::Cell>();
  key.cell->pkey = pkey;
  return key;
}

}  // namespace

EVP_PKEY* P256PublicKey::get() const {
  if (!cell) return nullptr;
  std::call_once(cell->once, [this] {
    if (cell->pkey == nullptr) cell->pkey = KeyFromPoint(spki.span());
  });
  return cell->pkey;
}

base::Result<P256PublicKey> ParseP256SPKI(std::span<const uint8_t> spki) {
  if (spki.empty() || spki.size() > kMaxSPKILen) return base::Fail(ErrSPKILength);
  if (CanonicalPoint(spki)) return MakeKey(spki, nullptr);
  // Everything else goes the general way, which also names what is wrong.

  // The structure, with nothing after it.
  const unsigned char* p = spki.data();
  std::unique_ptr<X509_PUBKEY, PubkeyFree> pub(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!pub || p != spki.data() + spki.size()) return base::Fail(ErrSPKIUnparsable);

  ASN1_OBJECT* alg_oid = nullptr;
  const unsigned char* point = nullptr;
  int point_len = 0;
  X509_ALGOR* alg = nullptr;
  if (X509_PUBKEY_get0_param(&alg_oid, &point, &point_len, &alg, pub.get()) != 1) {
    return base::Fail(ErrSPKIUnparsable);
  }
  if (OBJ_obj2nid(alg_oid) == NID_X9_62_id_ecPublicKey) {
    // Only a named curve and an uncompressed point are EC keys we can read at all; OpenSSL would also take
    // explicit parameters and compressed points, and write the latter back the same way.
    int param_type = 0;
    const void* param = nullptr;
    X509_ALGOR_get0(nullptr, &param_type, &param, alg);
    if (param_type != V_ASN1_OBJECT) return base::Fail(ErrSPKIUnparsable);
    if (point_len < 1 || point[0] != 0x04) return base::Fail(ErrSPKIUnparsable);
  }

  EVP_PKEY* raw = X509_PUBKEY_get(pub.get());  // a new reference
  if (!raw) return base::Fail(ErrSPKIUnparsable);
  std::shared_ptr<EVP_PKEY> pkey(raw, &EVP_PKEY_free);

  if (!EVP_PKEY_is_a(raw, "EC")) return base::Fail(ErrSPKINotP256);
  char group[64] = {};
  size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(raw, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::strcmp(group, "prime256v1") != 0) {
    return base::Fail(ErrSPKINotP256);
  }

  unsigned char* der = nullptr;
  int der_len = i2d_PUBKEY(raw, &der);
  if (der_len <= 0) return base::Fail(ErrSPKINotCanonical);
  bool same = static_cast<size_t>(der_len) == spki.size() && std::memcmp(der, spki.data(), spki.size()) == 0;
  OPENSSL_free(der);
  if (!same || spki.size() != kP256SPKILen) return base::Fail(ErrSPKINotCanonical);

  if (EVP_PKEY_up_ref(raw) != 1) return base::Fail(ErrSPKIUnparsable);
  return MakeKey(spki, raw);
}

}  // namespace protocol
