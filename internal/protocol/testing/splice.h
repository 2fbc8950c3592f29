// Fuzzing help: splices fuzz input into a valid record's text, so that mutations reach the field
// rules behind the strict decoder instead of stopping at the first malformed byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace protocol::testing {

// The first two bytes of in choose the position, the third how many bytes of valid to replace; the
// rest is inserted there.
inline std::string Splice(std::string_view valid, std::string_view in) {
  std::string out(valid);
  if (in.size() < 3) return out;
  const size_t pos = (size_t{uint8_t(in[0])} | size_t{uint8_t(in[1])} << 8) % (out.size() + 1);
  const size_t del = std::min<size_t>(uint8_t(in[2]), out.size() - pos);
  out.replace(pos, del, in.substr(3));
  return out;
}

}  // namespace protocol::testing
