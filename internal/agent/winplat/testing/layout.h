// Test helpers: a monitor layout for the virtual desktop for the length of a scope, and the
// conversion of one BGRA colour as the capture would.
#pragma once

#include <cstdlib>
#include <string>

#include "internal/agent/winplat/native.h"
#include "internal/agent/winplat/native_internal.h"
#include "internal/agent/winplat/vdesk.h"

namespace winplat::testing {

// Sets the layout (see vdesk.h), stops the ticker, forgets the input mapping and rebuilds the
// monitor table; puts the default layout back at the end.
class ScopedLayout {
 public:
  explicit ScopedLayout(const std::string& layout) {
    setenv("BRINDLEMARK_VDESK_MONITORS", layout.c_str(), 1);
    vdesk::SetTicker(false);
    ResetMapping();
    zv_monitor_refresh();
  }
  ~ScopedLayout() {
    unsetenv("BRINDLEMARK_VDESK_MONITORS");
    ResetMapping();
    zv_monitor_refresh();
  }
  ScopedLayout(const ScopedLayout&) = delete;
  ScopedLayout& operator=(const ScopedLayout&) = delete;

  static void ResetMapping() {
    auto& m = winplat::native::Mapping();
    m.x = 0;
    m.y = 0;
    m.w = 1;
    m.h = 1;
  }
};

struct Yuv {
  int y, u, v;
};
// The I420 values of a 2x2 block of one colour.
inline Yuv YuvOf(vdesk::Bgra c) {
  uint8_t px[16];
  for (int i = 0; i < 4; i++) {
    px[i * 4] = c.b;
    px[i * 4 + 1] = c.g;
    px[i * 4 + 2] = c.r;
    px[i * 4 + 3] = 0xFF;
  }
  uint8_t out[6];
  bgra_to_i420(px, 8, 2, 2, out);
  return Yuv{out[0], out[4], out[5]};
}

}  // namespace winplat::testing
