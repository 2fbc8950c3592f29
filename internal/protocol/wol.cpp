/*
 * Checks a wake request: one to kMaxWolMACs addresses, each accepted by ValidMAC, stopping at the
 * first refused.
 */
#include "internal/protocol/wol.h"

#include "internal/protocol/inventory.h"

namespace protocol {

base::Status Wol::Validate() const {
  if (macs.empty() || macs.size() > kMaxWolMACs) return base::Fail("wol: aantal MAC-adressen");
  for (const auto& m : macs) {
    if (!ValidMAC(m)) return base::Fail("wol: MAC ongeldig");
  }
  return {};
}

}  // namespace protocol
