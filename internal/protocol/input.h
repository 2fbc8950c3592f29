// One message of the session's input channel: a JSON object per text message, told apart by k. Every
// member but k may be missing (zero, empty or false).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/protocol/json_record.h"

namespace protocol {

struct InputMsg {
  std::string k;
  int64_t x = 0;
  int64_t y = 0;
  std::string b;
  bool d = false;
  int64_t dx = 0;
  int64_t dy = 0;
  std::string code;
  std::string s;

  static constexpr auto members =
      std::tuple{member("k", &InputMsg::k),   member("x", &InputMsg::x),       member("y", &InputMsg::y),
                 member("b", &InputMsg::b),   member("d", &InputMsg::d),       member("dx", &InputMsg::dx),
                 member("dy", &InputMsg::dy), member("code", &InputMsg::code), member("s", &InputMsg::s)};
};

}  // namespace protocol
