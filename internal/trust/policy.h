// Which trust roots and bundles this host believes, and when.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"

namespace trust {

using RootMap = std::map<std::string, std::vector<uint8_t>, std::less<>>;

struct Policy {
  // Root id to Ed25519 public key; a key that is not 32 bytes counts as absent.
  RootMap roots;
  // The lowest bundle serial accepted.
  uint64_t min_serial = 0;
  // The current time. When unset the system clock is read.
  std::function<base::Time()> now;

  base::Time Now() const { return now ? now() : base::SystemClock().Now(); }
};

// The id of the one root built into the program.
inline constexpr std::string_view kBuiltinRootID = "root-1";

// A new map holding the built-in roots.
RootMap BuiltinRoots();
// Their ids, sorted ascending.
std::vector<std::string> BuiltinRootIDs();
// The built-in roots, the given lowest serial and the system clock.
Policy DefaultPolicy(uint64_t min_serial);
// Whether a bundle may name this root id at all: ids beginning with "dev-" are for development
// builds only.
bool RootIDAllowed(std::string_view id);

// The built-in root key text when the build supplies none: a valid Ed25519 point derived from
// SHA-256("brindlemark host: placeholder trust root, no private key exists" || 0x00) by the usual
// try-and-increment decoding, multiplied by the cofactor 8. Nobody knows its discrete logarithm, so
// such a build trusts no bundle at all until a real root key is configured (BM_ROOT_KEY).
inline constexpr std::string_view kPlaceholderRootKey = "ui5KwJaKckkNXnsWVrMqOKQIPyflgBJQrtGD_rPE3A4";

// The 32-byte key of a built-in root text. A text that does not decode to 32 bytes is a fault of the
// build: the program stops with "ongeldige ingebakken root-sleutel".
std::vector<uint8_t> MustRootKey(std::string_view text);

}  // namespace trust
