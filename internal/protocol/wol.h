// The server's request to wake other PCs on the host's network.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/json.h"

namespace protocol {

struct Wol {
  std::vector<std::string> macs;  // 1 to 8 canonical hardware addresses

  static constexpr auto members = std::tuple{member("macs", &Wol::macs)};

  // "wol: aantal MAC-adressen" or "wol: MAC ongeldig" for the first address ValidMAC refuses.
  base::Status Validate() const;
};

inline constexpr size_t kMaxWolMACs = 8;

}  // namespace protocol
