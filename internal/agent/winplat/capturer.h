// Screen capture behind agent::Capturer: one native capture object and a frame that describes its
// I420 buffer in place.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/agent/media.h"

struct zv_capture;

namespace winplat {

// A capturer that can name its capture method.
class MethodReporter {
 public:
  virtual ~MethodReporter() = default;
  virtual std::string_view Method() const = 0;
};

class capturer final : public agent::Capturer, public MethodReporter {
 public:
  // Takes ownership of c.
  explicit capturer(zv_capture* c);
  ~capturer() override;
  capturer(const capturer&) = delete;
  capturer& operator=(const capturer&) = delete;

  void Close() override;
  base::Result<Next_> Next(std::chrono::milliseconds timeout) override;
  // "DXGI" or "GDI".
  std::string_view Method() const override { return method_; }

 private:
  zv_capture* c_;
  agent::Frame frame_;
  std::string method_;
};

// A time-out in whole milliseconds for the native call: truncated, at least 1.
int CaptureTimeoutMs(std::chrono::nanoseconds timeout);

}  // namespace winplat
