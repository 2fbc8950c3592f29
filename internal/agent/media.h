// The picture, capture, encoder and injection types that pass between the agent and a platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace agent {

// One I420 picture. A capturer may reuse one frame and rewrite its planes with every new picture;
// a frame is valid until the capturer's next Next. The VP8 encoder needs even W and H and the three
// planes back to back in one buffer (Y: W*H bytes, then U and V: W*H/4 each) with StrideY = W and
// StrideU = W/2, and reads the picture from the start of Y alone.
struct Frame {
  int W = 0;
  int H = 0;
  std::span<uint8_t> Y, U, V;
  int StrideY = 0;
  int StrideU = 0;
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual void Close() = 0;
  struct Next_ {
    Frame* frame = nullptr;  // valid until the next call
    bool isNew = false;      // the picture changed since the previous call
  };
  virtual base::Result<Next_> Next(std::chrono::milliseconds timeout) = 0;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void Close() = 0;
  struct Encoded {
    std::vector<uint8_t> data;
    bool key = false;
  };
  virtual base::Result<Encoded> Encode(const Frame& frame, bool forceKey) = 0;
  virtual base::Status SetRate(int fps, int kbps) = 0;
};

// Input injection. Coordinates are 0..65535 over the input mapping rectangle; failures stay inside
// the platform.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual void Key(uint16_t scanCode, bool extended, bool down) = 0;
  // 'l', 'r' or 'm'; any other acts as 'l'.
  virtual void MouseButton(uint8_t button, bool down) = 0;
  virtual void MouseMove(int x, int y) = 0;
  // Screen index 0..15, or 16 for all screens together.
  virtual void SetMonitor(int index) = 0;
  virtual void Unicode(std::span<const uint16_t> units) = 0;
  // The vertical amount is injected with the opposite sign.
  virtual void Wheel(int dx, int dy) = 0;
};

// An injector that can also send Ctrl+Alt+Del.
class SASInjector : public Injector {
 public:
  virtual void SecureAttention() = 0;
};

// Injection counters of a platform.
struct InputStats {
  int64_t Sent = 0;
  int64_t Failed = 0;
  uint32_t LastErr = 0;
  int MonW = 0;
  int MonH = 0;
};

}  // namespace agent
