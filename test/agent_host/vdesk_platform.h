// The test host's platform with real pictures: screens, capture and VP8 encoding come from the desktop
// platform's virtual desktop and its encoder, behind the agent's Capturer and Encoder, so the agent
// captures and encodes in its own process; everything else is the fake platform's.
//
// The encoders it makes account for the CPU time they use: the calling thread's time inside every
// encoder call plus the time of the worker threads the encoder library starts. Those workers are
// recognised by their thread name, which they inherit from the thread that calls into the encoder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/agent/testing/fake_platform.h"
#include "internal/agent/winplat/platform.h"

namespace agent_host {

// Name of the threads that run inside the encoder while it is called, and so of its workers.
inline constexpr const char* kEncoderThreadName = "vp8enc";

// CPU used by the encoders of one platform.
struct EncoderUsage {
  std::atomic<int64_t> cpuNs{0};
  std::atomic<int64_t> frames{0};
};

class VdeskPlatform final : public agent::testing::FakePlatformCore,
                            public agent::testing::FakeAvailability,
                            public agent::testing::FakeRestarter {
 public:
  explicit VdeskPlatform(std::unique_ptr<winplat::Platform> desk);
  ~VdeskPlatform() override;

  std::vector<protocol::Monitor> Monitors() override;
  base::Result<std::unique_ptr<agent::Capturer>> NewCapturer(int screen) override;
  base::Result<std::unique_ptr<agent::Encoder>> NewEncoder(int width, int height, int fps, int kbps) override;

  // Scrolls the screen under the pointer by one wheel notch every interval (direction turning every
  // 200 notches), as a user reading a long page does, so that every picture differs from the last.
  void StartScrolling(std::chrono::milliseconds interval);

  const EncoderUsage& Usage() const { return *usage_; }

 private:
  std::unique_ptr<winplat::Platform> desk_;
  std::shared_ptr<EncoderUsage> usage_ = std::make_shared<EncoderUsage>();
  std::jthread scroller_;
};

// The layout variable's value for one primary screen of "WxH"; empty when the text is not two
// positive even numbers of at most 8192 joined by 'x'.
std::string VdeskLayout(std::string_view size);

}  // namespace agent_host
