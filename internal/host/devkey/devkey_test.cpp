/*
 * Tests the device key against the native key functions, each test in a fresh temporary key root.
 * Here the TPM provider answers that no key exists, so keys are made in the software store; the
 * fixture finds machine keys as .p8 files under root_/machine. The tests cover creating once and
 * finding afterwards, signing, refusing damaged or foreign-controlled files and folders, and the
 * cross-process creation lock. They also inject failures through a NativeFuncs table that wraps
 * the real functions. Fault tests share the global g_faults and zero it when done, and TearDown
 * restores the real functions.
 */
#include "internal/host/devkey/devkey.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/host/devkey/native.h"

namespace devkey {
namespace {

namespace fs = std::filesystem;

class DevKeyTest : public ::testing::Test {
 protected:
  // Points the key root variable at a new private folder, so no test sees another's keys.
  void SetUp() override {
    char tmpl[] = "/tmp/devkey-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv(kKeyRootEnv(), root_.c_str(), 1);
  }
  void TearDown() override {
    SetNativeForTesting(nullptr);
    ::unsetenv(kKeyRootEnv());
    fs::remove_all(root_);
  }
  static const char* kKeyRootEnv() { return "BM_DEVKEY_ROOT"; }

  std::vector<fs::path> KeyFiles() const {
    std::vector<fs::path> out;
    fs::path dir = fs::path(root_) / "machine";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".p8") out.push_back(e.path());
    }
    return out;
  }

  std::string root_;
};

// Checks an r||s signature over SHA-256 of context, 0x00, message under a DER SubjectPublicKeyInfo.
bool Verifies(const std::vector<uint8_t>& spki, std::string_view context, std::string_view message,
              const std::vector<uint8_t>& sig) {
  // The signature is raw r||s, but OpenSSL verifies DER, so the two halves are re-encoded as an
  // ECDSA_SIG first.
  if (sig.size() != 64) return false;
  const uint8_t* p = spki.data();
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (pub == nullptr) return false;
  ECDSA_SIG* es = ECDSA_SIG_new();
  // set0 hands both numbers to es, which frees them along with itself.
  ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  uint8_t* der = nullptr;
  int der_len = i2d_ECDSA_SIG(es, &der);
  std::string framed(context);
  framed.push_back('\0');
  framed.append(message);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(der_len), reinterpret_cast<const uint8_t*>(framed.data()),
                             framed.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(es);
  EVP_PKEY_free(pub);
  return ok;
}

// The text OpenExisting gives when neither provider has the key: one line per provider, in
// provider order.
constexpr const char* kMissingBoth =
    "TPM: sleutel openen: 0x80090016\n"
    "software: sleutel openen: 0x80090016";

TEST_F(DevKeyTest, CreatedOnceInSoftwareThenFound) {
  auto none = OpenExisting(kKeyName, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), kMissingBoth);

  // With no key anywhere, Open takes the creation lock, finds nothing again, and creates the key
  // in the first provider that succeeds.
  auto first = Open(kKeyName, true);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)->Provider(), Provider::kSoftware);
  EXPECT_EQ(ProviderName((*first)->Provider()), "software");
  EXPECT_TRUE((*first)->Created());
  std::string id = (*first)->DeviceID();
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ((*first)->SPKI().size(), 91u);

  // The first tryProviders pass now finds the key, so Created is false and the identifier is
  // unchanged.
  auto second = Open(kKeyName, true);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE((*second)->Created());
  EXPECT_EQ((*second)->DeviceID(), id);
  auto existing = OpenExisting(kKeyName, true);
  ASSERT_TRUE(existing);
  EXPECT_EQ((*existing)->DeviceID(), id);
  EXPECT_EQ((*existing)->Provider(), Provider::kSoftware);

  // One key file, private to its owner, in a private folder; the user key is a different key.
  auto files = KeyFiles();
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(files[0].parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The user key is separate: the machine key does not answer for it, and Open makes a different
  // one.
  EXPECT_FALSE(OpenExisting(kKeyName, false));
  auto user = Open(kKeyName, false);
  ASSERT_TRUE(user);
  EXPECT_NE((*user)->DeviceID(), id);
}

TEST_F(DevKeyTest, DamagedKeyIsReportedNotReplaced) {
  ASSERT_TRUE(Open(kKeyName, true));
  auto files = KeyFiles();
  ASSERT_EQ(files.size(), 1u);
  // The software store now answers a status other than missing. Open therefore sees
  // missing_everywhere false and returns the error instead of creating a key.
  fs::resize_file(files[0], 10);
  auto key = Open(kKeyName, true);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "TPM: sleutel openen: 0x80090016\nsoftware: sleutel openen: 0x80090005");
  EXPECT_EQ(fs::file_size(files[0]), 10u);
}

TEST_F(DevKeyTest, SignaturesVerifyUntilClosed) {
  auto key = Open(kKeyName, true);
  ASSERT_TRUE(key);
  for (std::string_view msg : {std::string_view(""), std::string_view("challenge of 32 bytes, more or less")}) {
    auto sig = (*key)->Sign("brindlemark/host-hello/v1", std::span(reinterpret_cast<const uint8_t*>(msg.data()),
                                                                    msg.size()));
    ASSERT_TRUE(sig) << sig.error().Text();
    EXPECT_TRUE(Verifies((*key)->SPKI(), "brindlemark/host-hello/v1", msg, *sig));
    // The context is part of the hashed text, so the same signature fails under another context.
    EXPECT_FALSE(Verifies((*key)->SPKI(), "brindlemark/answer/v1", msg, *sig));
  }
  auto other = (*key)->Sign("brindlemark/other/v1", {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "onbekende context \"brindlemark/other/v1\"");
  (*key)->Close();
  (*key)->Close();
  // The handle is 0 after Close, so SignDigest fails before the native sign is called.
  auto sig = (*key)->Sign("brindlemark/host-hello/v1", {});
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Text(), "sleutel is gesloten");
}

TEST_F(DevKeyTest, KeysAndFoldersOthersControlAreRefused) {
  // Each case starts from a good key and spoils it; the store must neither use what it finds nor
  // make a second key beside it.
  const std::string machine = root_ + "/machine";
  const std::string foreign = root_ + "-elders";
  struct Case {
    const char* name;
    std::function<void(const fs::path& key)> spoil;
    const char* status;  // the software store's answer
    bool needs_root;     // gives a file or folder to another user
  };
  const Case cases[] = {
      {"key owned by another user", [](const fs::path& k) { ASSERT_EQ(::chown(k.c_str(), 65534, 65534), 0); },
       "0x80070005", true},
      {"key others may read", [](const fs::path& k) { fs::permissions(k, fs::perms(0644)); }, "0x80070005", false},
      {"key folder owned by another user",
       [&](const fs::path&) { ASSERT_EQ(::chown(machine.c_str(), 65534, 65534), 0); }, "0x80070005", true},
      {"key folder others may write", [&](const fs::path&) { fs::permissions(machine, fs::perms(0777)); },
       "0x80070005", false},
      {"key root a link to another folder",
       [&](const fs::path&) {
         fs::rename(root_, foreign);
         fs::create_directory_symlink(foreign, root_);
       },
       "0x8009002d", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    // Every case rebuilds the root as a private folder, since earlier cases change owners or
    // modes, or replace the root with a link.
    fs::remove_all(root_);
    fs::remove_all(foreign);
    fs::create_directory(root_);
    fs::permissions(root_, fs::perms(0700));
    ASSERT_TRUE(Open(kKeyName, true));
    auto files = KeyFiles();
    ASSERT_EQ(files.size(), 1u);
    c.spoil(files[0]);
    // OpenExisting shows the software store's own status for each kind of spoiling.
    auto key = OpenExisting(kKeyName, true);
    ASSERT_FALSE(key) << (*key)->DeviceID();
    EXPECT_EQ(key.error().Text(),
              std::string("TPM: sleutel openen: 0x80090016\nsoftware: sleutel openen: ") + c.status);
    // Nor is a new key made (a folder that is not safe already fails at the creation lock in it).
    auto made = Open(kKeyName, true);
    ASSERT_FALSE(made) << (*made)->DeviceID();
    if (fs::is_symlink(root_)) fs::remove(root_);
    fs::remove_all(foreign);
  }
}

TEST_F(DevKeyTest, AFifoInPlaceOfTheKeyDoesNotHang) {
  ASSERT_TRUE(Open(kKeyName, true));
  auto files = KeyFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string path = files[0];
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Open runs on another thread, so a hang shows up as a timeout rather than a stuck test.
  auto pending = std::async(std::launch::async, [] { return Open(kKeyName, true); });
  if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "opening the key waits on the FIFO";
    // Keeps poking the FIFO until Open returns, so get() below cannot wait forever.
    do {
      int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets a stuck reader see the end
      if (w >= 0) ::close(w);
    } while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  }
  auto key = pending.get();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "TPM: sleutel openen: 0x80090016\nsoftware: sleutel openen: 0x80090005");
  struct stat st {};
  // lstat examines the path itself, not what it might point to.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left in place, no second key beside it";
}

TEST_F(DevKeyTest, LeftoversOfAnUnfinishedCreationAreRemoved) {
  const std::string machine = root_ + "/machine";
  ASSERT_EQ(::mkdir(machine.c_str(), 0700), 0);
  const std::string outside = root_ + "/buiten";
  {
    // O_EXCL guarantees a freshly planted leftover named like an unfinished creation.
    int fd = ::open((machine + "/.nieuw-Ab12Cd").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "private key", 11), 11);
    ::close(fd);
    fd = ::open(outside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_symlink(outside, machine + "/.nieuw-link");
  // Open finds no key and creates one, and the leftovers are expected to be gone afterwards.
  auto key = Open(kKeyName, true);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_TRUE((*key)->Created());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(machine)) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 2u);  // the key and its lock file
  for (const auto& n : names) EXPECT_FALSE(n.starts_with(".nieuw")) << n;
  EXPECT_TRUE(fs::exists(outside)) << "a planted link is removed, not followed";
}

// Both namespaces carry the same hash of the name; only the prefix differs.
TEST(MutexNameTest, NamespaceAndHashOfTheName) {
  EXPECT_EQ(MutexName("Brindlemark Host", true),
            "Global\\BrindlemarkDevKey-9c43df319b40775962564b020b1721f1d794075ce01b5706a313916ef62ce4bf");
  EXPECT_EQ(MutexName("Brindlemark Host", false),
            "Local\\BrindlemarkDevKey-9c43df319b40775962564b020b1721f1d794075ce01b5706a313916ef62ce4bf");
}

TEST_F(DevKeyTest, CreateLockWaitsTimesOutAndSurvivesADeadHolder) {
  auto held = lockCreate(kKeyName, true);
  ASSERT_TRUE(held) << held.error().Text();
  // A second take, even from the same thread, times out after 50 ms while the first is held.
  auto second = lockCreate(kKeyName, true, std::chrono::milliseconds(50));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Text().starts_with("wachten op een ander proces dat de sleutel maakt: "))
      << second.error().Text();
  // reset destroys the MutexLock, whose destructor releases the mutex.
  held->reset();
  EXPECT_TRUE(lockCreate(kKeyName, true, std::chrono::milliseconds(50)));

  // A holder that dies without releasing leaves the lock free.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = lockCreate(kKeyName, true);
    // release() drops ownership without destroying the lock, so the MutexLock destructor never
    // runs before _exit.
    if (lock) lock->release();  // never released: the process just ends
    ::_exit(lock ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit status 0 confirms the child did take the lock.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(lockCreate(kKeyName, true, std::chrono::milliseconds(50)));
}

TEST_F(DevKeyTest, RacingProcessesMakeOneKey) {
  // Both children find no key and then queue on the lock we hold; on release one creates the key and
  // the other must find it.
  auto held = lockCreate(kKeyName, true);
  ASSERT_TRUE(held);
  struct Child {
    pid_t pid;
    int fd;
  };
  std::vector<Child> children;
  for (int i = 0; i < 2; ++i) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      auto key = Open(kKeyName, true);
      // The child reports the 22-character identifier followed by " created" or " found", or else
      // the error text.
      std::string out = key ? (*key)->DeviceID() + ((*key)->Created() ? " created" : " found") : key.error().Text();
      ssize_t w = ::write(p[1], out.data(), out.size());
      ::_exit(w == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(p[1]);
    children.push_back({pid, p[0]});
  }
  ::usleep(100000);  // let both children reach the lock
  // The children now take the lock in turn: one creates the key, and the other finds it on Open's
  // second try.
  held->reset();
  std::vector<std::string> results;
  for (auto& c : children) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(c.fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(c.fd);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    results.push_back(out);
  }
  // Sorts on the text after the identifier; " created" comes before " found" because 'c' < 'f'.
  std::sort(results.begin(), results.end(), [](const std::string& a, const std::string& b) {
    return a.substr(22) < b.substr(22);  // " created" before " found"
  });
  ASSERT_EQ(results.size(), 2u);
  // 22 + 8 is the identifier plus " created", and 22 + 6 the identifier plus " found"; an error
  // text would fail these sizes.
  ASSERT_EQ(results[0].size(), 22u + 8u) << results[0];
  ASSERT_EQ(results[1].size(), 22u + 6u) << results[1];
  EXPECT_EQ(results[0].substr(0, 22), results[1].substr(0, 22));
  EXPECT_EQ(results[0].substr(22), " created");
  EXPECT_EQ(results[1].substr(22), " found");
  EXPECT_EQ(KeyFiles().size(), 1u);
  auto key = OpenExisting(kKeyName, true);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->DeviceID(), results[0].substr(0, 22));
}

// Native functions that fail on demand; the software store underneath otherwise.
struct Faults {
  int32_t tpm_open = 0;  // non-zero: what the TPM answers to every open
  int32_t pub = 0;
  bool bad_point = false;
  int32_t sign = 0;
  int closes = 0;
};
// Global so that the plain functions in kFaulty can read it; it outlives each test.
Faults g_faults;

int32_t FaultyOpen(int32_t provider, const char16_t* name, int32_t machine, int32_t create, uintptr_t* key,
                   int32_t* created) {
  // Provider 1 is the TPM, so only the TPM fails and the software store underneath keeps working.
  if (provider == 1 && g_faults.tpm_open != 0) return g_faults.tpm_open;
  return dk_open(provider, name, machine, create, key, created);
}
int32_t FaultyPublic(uintptr_t key, uint8_t out[64]) {
  if (g_faults.pub != 0) return g_faults.pub;
  int32_t s = dk_public(key, out);
  // Flipping the last bit of Y leaves a point that spkiFromPoint must reject.
  if (g_faults.bad_point) out[63] ^= 1;
  return s;
}
int32_t FaultySign(uintptr_t key, const uint8_t digest[32], uint8_t sig[64]) {
  return g_faults.sign != 0 ? g_faults.sign : dk_sign(key, digest, sig);
}
void CountingClose(uintptr_t key) {
  ++g_faults.closes;
  dk_close(key);
}
const NativeFuncs kFaulty{FaultyOpen, FaultyPublic, FaultySign, CountingClose};

TEST_F(DevKeyTest, NativeFailuresGiveTheirTexts) {
  SetNativeForTesting(&kFaulty);
  // All Faults fields are zero here, so every call passes through to the real functions.
  ASSERT_TRUE(Open(kKeyName, true));  // a key in the software store

  struct Case {
    const char* name;
    Faults faults;
    std::string want;
    int closes;
  };
  // A failing case expects one close: openWith closes its handle when the public key cannot be
  // read or is not a valid point.
  const Case cases[] = {
      {"public key export fails", {.pub = static_cast<int32_t>(0x80090026)},
       "TPM: sleutel openen: 0x80090016\nsoftware: publieke sleutel: 0x80090026", 1},
      {"malformed public key", {.pub = -1}, "TPM: sleutel openen: 0x80090016\nsoftware: publieke sleutel: 0xffffffff",
       1},
      {"point off the curve", {.bad_point = true},
       "TPM: sleutel openen: 0x80090016\nsoftware: publieke sleutel is geen geldig P-256-punt", 1},
      {"broken library", {.tpm_open = static_cast<int32_t>(0x8007007E)}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning a whole Faults also zeroes closes, so each case counts only its own closes.
    g_faults = c.faults;
    auto key = OpenExisting(kKeyName, true);
    // An empty want marks the case where the TPM fails with a status other than missing.
    // tryProviders stops at the software store's success, so the key is still returned.
    if (c.want.empty()) {
      ASSERT_TRUE(key);  // the TPM's failure does not hide the software key
      continue;
    }
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text(), c.want);
    EXPECT_EQ(g_faults.closes, c.closes) << "the opened handle is closed again";
  }

  // The injected status appears only after the context check passes and the native sign is
  // reached.
  g_faults = {.sign = -1};
  auto key = OpenExisting(kKeyName, true);
  ASSERT_TRUE(key);
  auto sig = (*key)->Sign("brindlemark/answer/v1", {});
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Text(), "tekenen: 0xffffffff");
  g_faults = {};
}

TEST_F(DevKeyTest, FailingTPMDoesNotLeadToANewKey) {
  // A TPM that fails for another reason than a missing key may hold the device's key: Open must not
  // give the PC a second identity in the software store.
  SetNativeForTesting(&kFaulty);
  // The TPM fails with a status other than missing while the software store holds no key.
  g_faults = {.tpm_open = static_cast<int32_t>(0x80090030)};
  auto key = Open(kKeyName, true);
  ASSERT_FALSE(key);
  // The TPM's answer clears missing_everywhere, so Open reports the joined error and never reaches
  // the creating pass.
  EXPECT_EQ(key.error().Text(), "TPM: sleutel openen: 0x80090030\nsoftware: sleutel openen: 0x80090016");
  EXPECT_TRUE(KeyFiles().empty());
  g_faults = {};
}

}  // namespace
}  // namespace devkey
