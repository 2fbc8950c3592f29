// The device key: one ECDSA P-256 key pair per PC, kept by the key store (the TPM where possible,
// else the software store) under a fixed name, never exported. It proves the PC to the server, signs
// session answers and the enrolment request, and its public key gives the device identifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/signer.h"

namespace devkey {

// The key storage provider. 1 is the TPM; 2, and any value other than 1, the software store.
enum class Provider : int32_t { kTPM = 1, kSoftware = 2 };
// "TPM" or "software".
std::string_view ProviderName(Provider p);

// The name every caller gives the device key.
inline constexpr std::string_view kKeyName = "Brindlemark Host";

// How long Open waits for another process that is creating the key.
inline constexpr std::chrono::milliseconds kCreateLockWait{30000};

class Key final : public base::Signer {
 public:
  ~Key() override;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Releases the key handle; signing fails afterwards. Closing twice is harmless.
  void Close();
  // Whether this opening created the key.
  bool Created() const { return created_; }
  // The 22-character device identifier derived from the public key.
  std::string DeviceID() const;
  // The provider in which the key was found or created.
  devkey::Provider Provider() const { return provider_; }

  // The public key as DER SubjectPublicKeyInfo (91 bytes).
  std::vector<uint8_t> SPKI() const override { return spki_; }
  // SignDigest of SHA-256 over the context, one zero byte and the message.
  base::Result<std::vector<uint8_t>> Sign(std::string_view context, std::span<const uint8_t> message) override;
  // A 64-byte signature of the digest: r then s, 32 bytes each, big-endian (not ASN.1).
  base::Result<std::vector<uint8_t>> SignDigest(std::span<const uint8_t, 32> digest);

 private:
  friend base::Result<std::unique_ptr<Key>> openWith(devkey::Provider, std::string_view, bool, bool);
  Key(uintptr_t h, devkey::Provider provider, std::vector<uint8_t> spki, bool created)
      : h_(h), provider_(provider), spki_(std::move(spki)), created_(created) {}

  std::mutex mu_;  // serialises signing and closing
  uintptr_t h_;    // 0 once closed
  devkey::Provider provider_;
  std::vector<uint8_t> spki_;
  bool created_;
};

// Opens an existing key only: the TPM first, then the software store. When both fail, the error has
// one line per provider ("TPM: ...", "software: ...").
base::Result<std::unique_ptr<Key>> OpenExisting(std::string_view name, bool machine);

// Opens the key, creating it when it exists nowhere. Creation is serialised across processes and
// tries the TPM before the software store.
base::Result<std::unique_ptr<Key>> Open(std::string_view name, bool machine);

// Internal steps, offered for tests.

// Opens (or, when create is set, creates) the key in one provider.
base::Result<std::unique_ptr<Key>> openWith(devkey::Provider provider, std::string_view name, bool machine,
                                            bool create);

// The cross-process creation lock's name: "Global\" (machine) or "Local\" (user), "BrindlemarkDevKey-"
// and the lower-case hex SHA-256 of the key name.
std::string MutexName(std::string_view name, bool machine);

// Holds the creation lock until destroyed.
class CreateLock {
 public:
  virtual ~CreateLock() = default;
};
// Takes the creation lock, waiting at most `wait` for another holder.
base::Result<std::unique_ptr<CreateLock>> lockCreate(std::string_view name, bool machine,
                                                     std::chrono::milliseconds wait = kCreateLockWait);

}  // namespace devkey
