// The native key functions underneath devkey::Key.
//
// Each returns an int32 status: 0 for success, otherwise a key-store status code (an HRESULT, so
// usually negative as int32), or -1 for a result of the wrong shape. Key handles are opaque; 0 is
// never a valid handle.
#pragma once

#include <cstdint>

extern "C" {

// Opens the persisted key named `name` (NUL-terminated UTF-16) in the provider (1 TPM, anything else
// the software store), the machine-wide key when machine is non-zero. When the key does not exist
// and create is non-zero, creates it (ECDSA P-256, not exportable) and sets *created to 1; the
// caller holds the creation lock then (devkey's lockCreate), as the store clears what an earlier
// creation left unfinished.
int32_t dk_open(int32_t provider, const char16_t* name, int32_t machine, int32_t create, uintptr_t* key,
                int32_t* created);
// The public key: X then Y, 32 bytes each, big-endian.
int32_t dk_public(uintptr_t key, uint8_t out[64]);
// Signs a 32-byte digest: r then s, 32 bytes each, big-endian.
int32_t dk_sign(uintptr_t key, const uint8_t digest[32], uint8_t sig[64]);
// Frees the handle; 0 is ignored.
void dk_close(uintptr_t key);

}  // extern "C"

namespace devkey {

// Status codes of the key store that this module and its stand-in use by name.
inline constexpr uint32_t kStatusNoSuchKey = 0x80090016;      // the key does not exist
inline constexpr uint32_t kStatusBadData = 0x80090005;        // a stored key that cannot be read
inline constexpr uint32_t kStatusExists = 0x8009000F;         // the key exists already
inline constexpr uint32_t kStatusNotSupported = 0x80090029;   // the provider cannot do this
inline constexpr uint32_t kStatusInvalidHandle = 0x80090026;  // not an open key handle
inline constexpr uint32_t kStatusInvalidParam = 0x80090027;   // a malformed argument
inline constexpr uint32_t kStatusInternal = 0x8009002D;       // any other failure of the store
inline constexpr uint32_t kStatusAccessDenied = 0x80070005;   // not allowed to read or write the key

inline constexpr int32_t StatusCode(uint32_t s) { return static_cast<int32_t>(s); }

// The native functions as one table, so that tests can put failing ones in their place.
struct NativeFuncs {
  decltype(&dk_open) open = &dk_open;
  decltype(&dk_public) pub = &dk_public;
  decltype(&dk_sign) sign = &dk_sign;
  decltype(&dk_close) close = &dk_close;
};

// The table in use: the real functions unless a test replaced them.
const NativeFuncs& Native();
// Replaces the table (nullptr restores the real functions). For tests; not thread-safe against
// keys being opened at the same time.
void SetNativeForTesting(const NativeFuncs* funcs);

}  // namespace devkey
