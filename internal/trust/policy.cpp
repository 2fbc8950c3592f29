/*
 * Builds the host's default trust policy from the one root key built into the program, falling
 * back to the placeholder key text when the build supplies none. BuiltinRoots decodes the key on
 * every call, and BuiltinRootIDs and DefaultPolicy both go through it, so a malformed built-in key
 * aborts the process on first use.
 */
#include "internal/trust/policy.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/build_settings.h"
#include "internal/protocol/b64.h"

namespace trust {

std::vector<uint8_t> MustRootKey(std::string_view text) {
  auto key = protocol::DecodeB64(text);
  if (!key || key->size() != 32) {
    std::fputs("ongeldige ingebakken root-sleutel\n", stderr);
    std::abort();
  }
  return std::move(*key);
}

RootMap BuiltinRoots() {
  std::string_view text = base::build::kRootKey;
  // An empty build setting selects the placeholder text, so the map always holds kBuiltinRootID.
  if (text.empty()) text = kPlaceholderRootKey;
  RootMap roots;
  roots.emplace(kBuiltinRootID, MustRootKey(text));
  return roots;
}

std::vector<std::string> BuiltinRootIDs() {
  std::vector<std::string> ids;
  for (const auto& [id, key] : BuiltinRoots()) ids.push_back(id);  // a std::map iterates sorted
  return ids;
}

Policy DefaultPolicy(uint64_t min_serial) {
  Policy p;
  p.roots = BuiltinRoots();
  p.min_serial = min_serial;
  p.now = [] { return base::SystemClock().Now(); };
  return p;
}

bool RootIDAllowed(std::string_view id) { return !id.starts_with("dev-"); }

}  // namespace trust
