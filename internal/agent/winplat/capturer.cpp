/*
 * Adapts a native zv_capture handle to agent::Capturer. The constructor reads the capture's size
 * and buffer once and builds a Frame whose Y, U and V spans point into that buffer. Next asks the
 * native side for a new picture and returns a pointer to that same frame, so its contents change
 * in place on each call. Close releases the handle, and Next fails after it.
 */
#include "internal/agent/winplat/capturer.h"

#include <fmt/format.h>

#include "internal/agent/winplat/native/native.h"

namespace winplat {

int CaptureTimeoutMs(std::chrono::nanoseconds timeout) {
  // Truncates toward zero, so 2.9 ms becomes 2. Values below 1, including negative ones, become 1.
  // The upper clamp keeps the cast to int in range.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms < 1) return 1;
  if (ms > INT32_MAX) return INT32_MAX;
  return static_cast<int>(ms);
}

capturer::capturer(zv_capture* c) : c_(c) {
  int w = 0, h = 0;
  zv_capture_size(c_, &w, &h);
  uint8_t* buf = zv_capture_buffer(c_);
  // The planes lie one after another: Y has w*h bytes, then U and V have a quarter of that each.
  size_t y = static_cast<size_t>(w) * static_cast<size_t>(h);
  frame_.W = w;
  frame_.H = h;
  frame_.Y = std::span<uint8_t>(buf, y);
  frame_.U = std::span<uint8_t>(buf + y, y / 4);
  frame_.V = std::span<uint8_t>(buf + y + y / 4, y / 4);
  frame_.StrideY = w;
  frame_.StrideU = w / 2;
  // A method code of 2 means "GDI", and every other value is reported as "DXGI".
  method_ = zv_capture_method(c_) == 2 ? "GDI" : "DXGI";
}

capturer::~capturer() { Close(); }

void capturer::Close() {
  // Clearing c_ makes a repeated Close, and the destructor after an explicit Close, do nothing.
  if (c_) {
    zv_capture_close(c_);
    c_ = nullptr;
  }
}

base::Result<agent::Capturer::Next_> capturer::Next(std::chrono::milliseconds timeout) {
  if (!c_) return base::Fail("opname onderbroken (code -1)");
  int rc = zv_capture_next(c_, CaptureTimeoutMs(timeout));
  if (rc < 0) return base::Fail(fmt::format("opname onderbroken (code {})", rc));
  // A return of 1 marks a new picture. Other non-negative returns reuse the unchanged frame_ with
  // isNew false.
  return Next_{&frame_, rc == 1};
}

}  // namespace winplat
