#include "internal/agent/winplat/injector.h"

#include <climits>

#include "internal/agent/winplat/native/native.h"

namespace winplat {

void injector::Key(uint16_t scanCode, bool extended, bool down) { zv_key(scanCode, extended ? 1 : 0, down ? 1 : 0); }

void injector::MouseButton(uint8_t button, bool down) {
  int index = 0;  // any other letter acts as the left button
  if (button == 'r') index = 1;
  else if (button == 'm') index = 2;
  zv_mouse_button(index, down ? 1 : 0);
}

void injector::MouseMove(int x, int y) { zv_mouse_move(x, y); }

void injector::SetMonitor(int index) { zv_input_set_monitor(index); }

void injector::Unicode(std::span<const uint16_t> units) {
  if (units.empty()) return;
  zv_unicode(units.data(), units.size() > INT_MAX ? INT_MAX : static_cast<int>(units.size()));
}

void injector::Wheel(int dx, int dy) { zv_mouse_wheel(dx, dy); }

}  // namespace winplat
