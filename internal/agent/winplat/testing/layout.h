// Test helpers: a monitor layout for the virtual desktop for the length of a scope, and the
// conversion of one BGRA colour as the capture would.
#pragma once

#include <optional>
#include <string>

#include "internal/agent/vdesk/testing/layout.h"
#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/native_posix.h"

namespace winplat::testing {

// The virtual desktop's layout for the scope (see vdesk.h), with the input mapping forgotten and the
// monitor table rebuilt at its start and its end.
class ScopedLayout {
 public:
  explicit ScopedLayout(const std::string& layout) : layout_(layout) {
    ResetMapping();
    zv_monitor_refresh();
  }
  ~ScopedLayout() {
    layout_.reset();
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

 private:
  std::optional<vdesk::testing::ScopedLayout> layout_;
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
