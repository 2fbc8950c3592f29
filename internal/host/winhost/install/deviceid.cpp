/*
 * Splits a device identifier into blank-separated groups of four; an empty identifier gives an
 * empty string.
 */
#include "internal/host/winhost/install/deviceid.h"

namespace winhost {

std::string FormatDeviceID(std::string_view id) {
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += id[i];
  }
  return out;
}

}  // namespace winhost
