// The pointer overlay behind the agent's Drawer, and whether the privacy screen can work here.
#pragma once

#include <span>

#include "internal/agent/drawer.h"

namespace winplat {

// Draws on the process's one overlay window; results are not reported (a stroke of more than 32
// points is dropped).
class overlay final : public agent::Drawer {
 public:
  void DrawPoint(int x, int y, int colour) override;
  // Ignored unless the list holds an even count of at least 2 values.
  void DrawLine(std::span<const int> points, int colour) override;
  void DrawClear() override;
};

// Whether this system can keep a window out of capture, and so show the privacy screen.
bool PrivacySupported();

}  // namespace winplat
