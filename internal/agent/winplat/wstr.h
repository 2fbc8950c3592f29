// Texts for the native side: NUL-terminated UTF-16 on the native heap, freed by their owner.
#pragma once

#include <cstdlib>
#include <memory>
#include <string_view>

namespace winplat {

struct NativeFree {
  void operator()(char16_t* p) const { std::free(p); }
};
// The copy is released when this goes away, on every path after the native call.
using NativeText = std::unique_ptr<char16_t, NativeFree>;

// The text as UTF-16 with a terminating zero unit; invalid UTF-8 becomes U+FFFD, and a text that
// holds a NUL character is replaced as a whole by "?".
NativeText wstr(std::string_view text);

}  // namespace winplat
