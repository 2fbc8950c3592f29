#include "internal/host/devkey/devkey.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/host/devkey/named_mutex.h"
#include "internal/host/devkey/native.h"
#include "internal/protocol/signing.h"

namespace devkey {

namespace {

std::atomic<const NativeFuncs*> g_native{nullptr};

const NativeFuncs kRealNative{};

std::string statusText(int32_t s) { return base::HexInt(static_cast<uint32_t>(s)); }

// The key store takes names as NUL-terminated UTF-16. Bytes that are not UTF-8 become U+FFFD; a
// name with a NUL in it cannot be passed.
base::Result<std::u16string> toUTF16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    i += n;
    if (r == 0) return base::Fail("naam bevat een nulteken");
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

// DER SubjectPublicKeyInfo of the P-256 point X||Y; fails for a point that is not on the curve.
base::Result<std::vector<uint8_t>> spkiFromPoint(const uint8_t xy[64]) {
  std::array<uint8_t, 65> point{};
  point[0] = 0x04;
  std::copy(xy, xy + 64, point.begin() + 1);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  bool ok = bld != nullptr && ctx != nullptr &&
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  std::vector<uint8_t> der;
  if (ok) {
    uint8_t* out = nullptr;
    int len = i2d_PUBKEY(key, &out);
    if (len > 0) {
      der.assign(out, out + len);
      OPENSSL_free(out);
    } else {
      ok = false;
    }
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) return base::Fail("publieke sleutel is geen geldig P-256-punt");
  return der;
}

constexpr std::array kContexts{protocol::Context::kHostHello, protocol::Context::kAnswer, protocol::Context::kEnroll,
                               protocol::Context::kBundle,    protocol::Context::kUpdate, protocol::Context::kApprove,
                               protocol::Context::kSession,   protocol::Context::kMachine};

constexpr std::array<devkey::Provider, 2> kProviders{devkey::Provider::kTPM, devkey::Provider::kSoftware};

// The outcome of trying every provider in order.
struct Attempts {
  base::Result<std::unique_ptr<Key>> key;
  // Every provider answered that the key does not exist.
  bool missing_everywhere = true;
};

bool isNoSuchKey(const base::Error& err) {
  const auto* status = base::As<int32_t>(err);
  return status != nullptr && *status == StatusCode(kStatusNoSuchKey);
}

Attempts tryProviders(std::string_view name, bool machine, bool create) {
  Attempts out{base::Fail(""), true};
  base::Error joined;
  bool first = true;
  for (auto p : kProviders) {
    auto key = openWith(p, name, machine, create);
    if (key) {
      out.key = std::move(key);
      out.missing_everywhere = false;
      return out;
    }
    if (!isNoSuchKey(key.error())) out.missing_everywhere = false;
    base::Error line = base::Wrap(key.error(), ProviderName(p));
    joined = first ? line : base::Join(joined, line);
    first = false;
  }
  out.key = base::Fail(joined);
  return out;
}

class MutexLock final : public CreateLock {
 public:
  explicit MutexLock(std::unique_ptr<NamedMutex> m) : m_(std::move(m)) {}
  ~MutexLock() override { m_->Release(); }

 private:
  std::unique_ptr<NamedMutex> m_;
};

}  // namespace

const NativeFuncs& Native() {
  const NativeFuncs* f = g_native.load();
  return f != nullptr ? *f : kRealNative;
}

void SetNativeForTesting(const NativeFuncs* funcs) { g_native.store(funcs); }

std::string_view ProviderName(Provider p) { return p == Provider::kTPM ? "TPM" : "software"; }

Key::~Key() { Close(); }

void Key::Close() {
  std::lock_guard lk(mu_);
  if (h_ != 0) {
    Native().close(h_);
    h_ = 0;
  }
}

std::string Key::DeviceID() const { return protocol::DeviceID(spki_); }

base::Result<std::vector<uint8_t>> Key::Sign(std::string_view context, std::span<const uint8_t> message) {
  // The device key signs under the system's own contexts only.
  for (auto c : kContexts) {
    if (protocol::ContextText(c) == context) return SignDigest(protocol::ContextHash(c, message));
  }
  return base::Fail(fmt::format("onbekende context {}", base::Quote(context)));
}

base::Result<std::vector<uint8_t>> Key::SignDigest(std::span<const uint8_t, 32> digest) {
  std::lock_guard lk(mu_);
  if (h_ == 0) return base::Fail("sleutel is gesloten");
  std::vector<uint8_t> sig(64);
  if (int32_t s = Native().sign(h_, digest.data(), sig.data()); s != 0) {
    return base::Fail(fmt::format("tekenen: {}", statusText(s)));
  }
  return sig;
}

base::Result<std::unique_ptr<Key>> openWith(Provider provider, std::string_view name, bool machine, bool create) {
  auto wide = toUTF16(name);
  if (!wide) return base::Fail(wide.error());
  uintptr_t h = 0;
  int32_t created = 0;
  if (int32_t s = Native().open(static_cast<int32_t>(provider), wide->c_str(), machine ? 1 : 0, create ? 1 : 0, &h,
                                &created);
      s != 0) {
    // The status rides along so that Open can tell a missing key from a failing store.
    return base::Fail(base::Error(fmt::format("sleutel openen: {}", statusText(s))).WithPayload(s));
  }
  uint8_t xy[64] = {};
  if (int32_t s = Native().pub(h, xy); s != 0) {
    Native().close(h);
    return base::Fail(fmt::format("publieke sleutel: {}", statusText(s)));
  }
  auto spki = spkiFromPoint(xy);
  if (!spki) {
    Native().close(h);
    return base::Fail(spki.error());
  }
  return std::unique_ptr<Key>(new Key(h, provider, std::move(*spki), created != 0));
}

base::Result<std::unique_ptr<Key>> OpenExisting(std::string_view name, bool machine) {
  return tryProviders(name, machine, false).key;
}

base::Result<std::unique_ptr<Key>> Open(std::string_view name, bool machine) {
  if (auto key = OpenExisting(name, machine)) return key;
  auto lock = lockCreate(name, machine);
  if (!lock) return base::Fail(lock.error());
  // Another process may have created the key while we waited.
  auto again = tryProviders(name, machine, false);
  if (again.key) return std::move(again.key);
  // A provider that failed for another reason than a missing key may hold the device's key (a TPM
  // that is busy or locked out, a key file we may not read). Making a new key then would give the
  // PC a second identity, so that failure is reported instead.
  if (!again.missing_everywhere) return std::move(again.key);
  return tryProviders(name, machine, true).key;
}

std::string MutexName(std::string_view name, bool machine) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  return fmt::format("{}\\BrindlemarkDevKey-{}", machine ? "Global" : "Local",
                     base::Hex(std::span<const uint8_t>(digest, sizeof digest)));
}

base::Result<std::unique_ptr<CreateLock>> lockCreate(std::string_view name, bool machine,
                                                     std::chrono::milliseconds wait) {
  auto wide = toUTF16(MutexName(name, machine));
  if (!wide) return base::Fail(wide.error());
  // The mutex belongs to the calling thread until the returned lock is destroyed.
  auto m = NamedMutex::Create(*wide);
  if (!m) return base::Fail(base::Wrap(m.error(), "mutex"));
  auto w = (*m)->WaitFor(wait);
  if (!w) return base::Fail(base::Wrap(w.error(), "wachten op een ander proces dat de sleutel maakt"));
  if (*w == NamedMutex::Wait::kTimeout) {
    return base::Fail(fmt::format("wachten op een ander proces dat de sleutel maakt: na {} nog bezet",
                                  base::FormatDuration(wait)));
  }
  return std::unique_ptr<CreateLock>(new MutexLock(std::move(*m)));
}

}  // namespace devkey
