#include "internal/agent/winplat/wstr.h"

#include <algorithm>
#include <new>
#include <vector>

#include "internal/base/utf8.h"

namespace winplat {

NativeText wstr(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) text = "?";
  std::vector<char16_t> units;
  units.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text, i);
    i += n;
    if (r >= 0x10000) {
      r -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(r));
    }
  }
  units.push_back(0);
  auto* p = static_cast<char16_t*>(std::malloc(units.size() * sizeof(char16_t)));
  if (!p) throw std::bad_alloc();
  std::copy(units.begin(), units.end(), p);
  return NativeText(p);
}

}  // namespace winplat
