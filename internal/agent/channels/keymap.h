// The console's key codes (the code values of browser keyboard events) as keyboard scan codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent {

// A scan code of set 1 and whether it carries the E0 (extended) prefix.
struct scanCode {
  uint16_t code = 0;
  bool extended = false;
  auto operator<=>(const scanCode&) const = default;
};

// The key table: 129 codes, built once. Codes not in it give none.
std::optional<scanCode> keyMap(std::string_view code);
// How many codes the table holds.
size_t keyMapSize();

}  // namespace agent
