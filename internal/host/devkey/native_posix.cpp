// The key store on this platform. The software provider keeps each key as a PKCS#8 file (mode 0600)
// in the key folder, named by the SHA-256 of the key name; a key is created through a temporary file
// that is linked into place, so an existing key is never replaced; leftovers of a creation that did
// not finish are removed before the next one. The TPM provider has no keys here
// and cannot create one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/host/devkey/keyfolder.h"
#include "internal/host/devkey/native.h"

namespace devkey {
namespace {

constexpr int32_t kProviderTPM = 1;
constexpr size_t kMaxKeyFile = 4096;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Open key handles. A handle is a number, never a pointer, so a stale or forged handle is refused.
class HandleTable {
 public:
  uintptr_t Add(Pkey key) {
    std::lock_guard lk(mu_);
    uintptr_t h = next_++;
    keys_.emplace(h, std::shared_ptr<EVP_PKEY>(key.release(), PkeyFree{}));
    return h;
  }
  std::shared_ptr<EVP_PKEY> Get(uintptr_t h) {
    std::lock_guard lk(mu_);
    auto it = keys_.find(h);
    return it == keys_.end() ? nullptr : it->second;
  }
  void Remove(uintptr_t h) {
    std::lock_guard lk(mu_);
    keys_.erase(h);
  }

 private:
  std::mutex mu_;
  uintptr_t next_ = 1;
  std::map<uintptr_t, std::shared_ptr<EVP_PKEY>> keys_;
};

HandleTable& handles() {
  static HandleTable t;
  return t;
}

// A failure of the store itself (folder, temporary file, link).
int32_t storeStatus(int err) {
  return err == EACCES || err == EPERM ? StatusCode(kStatusAccessDenied) : StatusCode(kStatusInternal);
}

// A failure to read a stored key: a missing file is a missing key.
int32_t readStatus(int err) { return err == ENOENT ? StatusCode(kStatusNoSuchKey) : storeStatus(err); }

// UTF-16 back to UTF-8; unpaired surrogates become U+FFFD.
std::string toUTF8(const char16_t* s) {
  std::string out;
  for (size_t i = 0; s[i] != 0; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = base::kRuneError;
    }
    base::AppendRune(out, c);
  }
  return out;
}

// The key's file name in the key folder.
std::string keyFile(const std::string& name) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  return fmt::format("{}.p8", base::Hex(std::span<const uint8_t>(digest, sizeof digest)));
}

bool isP256(EVP_PKEY* k) {
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::strcmp(group, SN_X9_62_prime256v1) == 0;
}

// Reads the key file name in the key folder dir. The file is opened without following a link and
// without blocking (a FIFO in its place must not hang the start), and must be a regular file of root
// or the calling user that nobody else may read or write.
int32_t readKey(int dir, const std::string& name, Pkey* out) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? StatusCode(kStatusBadData) : readStatus(errno);
  struct stat st {};
  int32_t st_code = 0;
  if (::fstat(fd, &st) != 0) {
    st_code = storeStatus(errno);
  } else if (!S_ISREG(st.st_mode)) {
    st_code = StatusCode(kStatusBadData);
  } else if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 077) != 0) {
    st_code = StatusCode(kStatusAccessDenied);
  }
  if (st_code != 0) {
    ::close(fd);
    return st_code;
  }
  std::vector<uint8_t> data(kMaxKeyFile + 1);
  size_t n = 0;
  int32_t st_read = 0;
  while (n < data.size()) {
    ssize_t r = ::read(fd, data.data() + n, data.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      st_read = readStatus(errno);
      break;
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  struct Wipe {
    std::vector<uint8_t>& d;
    ~Wipe() { OPENSSL_cleanse(d.data(), d.size()); }
  } wipe{data};
  if (st_read != 0) return st_read;
  if (n == 0 || n > kMaxKeyFile) return StatusCode(kStatusBadData);
  const uint8_t* p = data.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(n));
  if (info == nullptr) return StatusCode(kStatusBadData);
  Pkey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key || !isP256(key.get())) return StatusCode(kStatusBadData);
  *out = std::move(key);
  return 0;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Temporary files of key creation start with this; a crash before they were linked and removed
// leaves one behind, with a private key in it.
constexpr std::string_view kTempPrefix = ".nieuw-";

// Removes what earlier creations left behind. Only called while the creation lock is held, so no
// other creation is under way.
void removeLeftovers(int dir) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(kTempPrefix)) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : stale) ::unlinkat(dir, name.c_str(), 0);  // a link is removed, not followed
}

// Creates a new P-256 key as name in the key folder dir. Never replaces a file that exists: the key is
// written to a new temporary file first and then linked to its name, which fails when the name is
// taken.
int32_t createKey(int dir, const std::string& name, Pkey* out) {
  Pkey key(EVP_EC_gen(SN_X9_62_prime256v1));
  if (!key) return StatusCode(kStatusInternal);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  if (info == nullptr) return StatusCode(kStatusInternal);
  uint8_t* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return StatusCode(kStatusInternal);
  struct Wipe {
    uint8_t* p;
    size_t n;
    ~Wipe() { OPENSSL_clear_free(p, n); }
  } wipe{der, static_cast<size_t>(len)};

  uint8_t rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return StatusCode(kStatusInternal);
  const std::string tmp = std::string(kTempPrefix) + base::Hex(std::span<const uint8_t>(rnd, sizeof rnd));
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return storeStatus(errno);
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, der, static_cast<size_t>(len)) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return StatusCode(kStatusInternal);
  }
  // Moved into place without replacing anything, so that no copy stays behind; a file system that
  // cannot do that gets a link and the temporary file removed after it.
  int linked = ::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
  int link_err = linked != 0 ? errno : 0;
  bool tmp_left = linked != 0;
  if (linked != 0 && (link_err == EINVAL || link_err == ENOSYS)) {
    linked = ::linkat(dir, tmp.c_str(), dir, name.c_str(), 0);
    link_err = linked != 0 ? errno : 0;
  }
  if (tmp_left) ::unlinkat(dir, tmp.c_str(), 0);
  if (linked != 0) return link_err == EEXIST ? StatusCode(kStatusExists) : storeStatus(link_err);
  ::fsync(dir);
  *out = std::move(key);
  return 0;
}

int32_t openSoftware(const std::string& name, bool machine, bool create, uintptr_t* handle, int32_t* created) {
  std::string folder;
  int dir = -1;
  if (int err = OpenKeyFolder(machine, &folder, &dir); err != 0) {
    return storeStatus(err);
  }
  struct CloseDir {
    int fd;
    ~CloseDir() { ::close(fd); }
  } close_dir{dir};
  const std::string file = keyFile(name);
  Pkey key;
  int32_t st = readKey(dir, file, &key);
  bool made = false;
  if (st == StatusCode(kStatusNoSuchKey) && create) {
    removeLeftovers(dir);
    st = createKey(dir, file, &key);
    made = st == 0;
  }
  if (st != 0) return st;
  *handle = handles().Add(std::move(key));
  *created = made ? 1 : 0;
  return 0;
}

bool bnOut(const EVP_PKEY* k, const char* param, uint8_t* out) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, param, &bn) != 1) return false;
  bool ok = BN_bn2binpad(bn, out, 32) == 32;
  BN_free(bn);
  return ok;
}

}  // namespace
}  // namespace devkey

using namespace devkey;

extern "C" int32_t dk_open(int32_t provider, const char16_t* name, int32_t machine, int32_t create, uintptr_t* key,
                           int32_t* created) {
  if (key == nullptr || created == nullptr) return StatusCode(kStatusInvalidParam);
  *key = 0;
  *created = 0;
  if (name == nullptr) return StatusCode(kStatusInvalidParam);
  if (provider == kProviderTPM) {
    // No TPM key store here: nothing exists in it and nothing can be made.
    return StatusCode(create != 0 ? kStatusNotSupported : kStatusNoSuchKey);
  }
  return openSoftware(toUTF8(name), machine != 0, create != 0, key, created);
}

extern "C" int32_t dk_public(uintptr_t key, uint8_t out[64]) {
  auto k = handles().Get(key);
  if (!k) return StatusCode(kStatusInvalidHandle);
  if (!bnOut(k.get(), OSSL_PKEY_PARAM_EC_PUB_X, out) || !bnOut(k.get(), OSSL_PKEY_PARAM_EC_PUB_Y, out + 32)) {
    return -1;
  }
  return 0;
}

extern "C" int32_t dk_sign(uintptr_t key, const uint8_t digest[32], uint8_t sig[64]) {
  auto k = handles().Get(key);
  if (!k) return StatusCode(kStatusInvalidHandle);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.get(), nullptr);
  if (ctx == nullptr) return StatusCode(kStatusInternal);
  uint8_t der[80];
  size_t der_len = sizeof der;
  bool ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &der_len, digest, 32) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return StatusCode(kStatusInternal);
  const uint8_t* p = der;
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (s == nullptr) return -1;
  ok = BN_bn2binpad(ECDSA_SIG_get0_r(s), sig, 32) == 32 && BN_bn2binpad(ECDSA_SIG_get0_s(s), sig + 32, 32) == 32;
  ECDSA_SIG_free(s);
  return ok ? 0 : -1;
}

extern "C" void dk_close(uintptr_t key) {
  if (key != 0) handles().Remove(key);
}
