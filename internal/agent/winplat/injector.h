// Input injection behind agent::Injector; failures stay inside the native side.
#pragma once

#include "internal/agent/media.h"

namespace winplat {

class injector final : public agent::Injector {
 public:
  void Key(uint16_t scanCode, bool extended, bool down) override;
  void MouseButton(uint8_t button, bool down) override;
  void MouseMove(int x, int y) override;
  void SetMonitor(int index) override;
  void Unicode(std::span<const uint16_t> units) override;
  void Wheel(int dx, int dy) override;
};

}  // namespace winplat
