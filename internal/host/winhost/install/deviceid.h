// The device identifier as people read it.
#pragma once

#include <string>
#include <string_view>

namespace winhost {

// A blank before every character at a byte position that is a positive multiple of 4: a
// 22-character identifier shows as five groups of four and one of two.
std::string FormatDeviceID(std::string_view id);

}  // namespace winhost
