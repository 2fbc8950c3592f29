// Test helper: a monitor layout for the virtual desktop for the length of a scope.
#pragma once

#include <cstdlib>
#include <string>

#include "internal/agent/vdesk/vdesk.h"

namespace vdesk::testing {

// Sets the layout (see vdesk.h) and stops the ticker; puts the default layout back at the end. The
// desktop takes each layout at once (windows get their display change then).
class ScopedLayout {
 public:
  explicit ScopedLayout(const std::string& layout) {
    setenv("BRINDLEMARK_VDESK_MONITORS", layout.c_str(), 1);
    SetTicker(false);
    Apply();
  }
  ~ScopedLayout() {
    unsetenv("BRINDLEMARK_VDESK_MONITORS");
    Apply();
  }
  ScopedLayout(const ScopedLayout&) = delete;
  ScopedLayout& operator=(const ScopedLayout&) = delete;

 private:
  static void Apply() {
    EnumDisplayMonitors([](Monitor) { return false; });
  }
};

}  // namespace vdesk::testing
