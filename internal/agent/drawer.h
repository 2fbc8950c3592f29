// The overlay on which the operator's pointer marks and strokes are shown to the local user.
#pragma once

#include <span>

namespace agent {

// Coordinates are 0..65535 over the shown screen (or all screens), as for pointer input; colours are
// indexes 0..3.
class Drawer {
 public:
  virtual ~Drawer() = default;
  // Shows the pointer ring at one point.
  virtual void DrawPoint(int x, int y, int colour) = 0;
  // One stroke through the points, x and y alternating.
  virtual void DrawLine(std::span<const int> points, int colour) = 0;
  // Removes every stroke and the ring.
  virtual void DrawClear() = 0;
};

}  // namespace agent
