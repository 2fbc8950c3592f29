/*
 * Converts UTF-8 text to a NUL-terminated UTF-16 copy on the malloc heap, owned by a NativeText
 * that frees it.
 */
#include "internal/agent/winplat/wstr.h"

#include <algorithm>
#include <new>

#include "internal/base/utf8.h"

namespace winplat {

NativeText wstr(std::string_view text) {
  // An embedded NUL would end the native string early.
  if (text.find('\0') != std::string_view::npos) text = "?";
  const std::u16string units = base::ToUTF16(text);
  // One extra unit for the terminating zero; NativeFree releases it with std::free.
  auto* p = static_cast<char16_t*>(std::malloc((units.size() + 1) * sizeof(char16_t)));
  if (!p) throw std::bad_alloc();
  std::copy(units.begin(), units.end(), p);
  p[units.size()] = 0;
  return NativeText(p);
}

}  // namespace winplat
