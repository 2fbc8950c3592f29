// The session's video track as the media loop sees it: encoded VP8 frames in, RTP packets out,
// spaced in time by a leaky bucket so that large key frames do not leave as one burst.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "internal/agent/media/rtp_vp8.h"
#include "internal/agent/webrtc/webrtc.h"
#include "internal/base/clock.h"

namespace agent {

// Pacing constants: the rate is this many times the video bit rate, never below the floor, and the
// schedule may run this many bits ahead of real time.
inline constexpr double kPaceFactor = 2.5;
inline constexpr int kPaceFloorKbps = 2500;
inline constexpr double kPaceBurstBits = 262144;
inline constexpr uint32_t kVideoClockRate = 90000;

class pacedTrack {
 public:
  using SleepFn = std::function<void(base::Duration)>;

  // Sends into track. Time comes from clock (monotonic) and waits from sleep; without a sleep
  // function the clock's Sleep is used. The rate starts at that of 2500 kbps.
  explicit pacedTrack(std::shared_ptr<VideoTrack> track, const base::Clock& clock = base::SystemClock(),
                      SleepFn sleep = {});
  pacedTrack(std::shared_ptr<VideoTrack> track, rtpVP8Packetizer pk, const base::Clock& clock, SleepFn sleep);

  // Sets the pacing rate from the video bit rate.
  void SetRate(int kbps);
  double Rate() const;

  // Sends one encoded frame of the given duration. Every packet is attempted; the first error is
  // returned after the last packet. Once stopped, nothing is sent.
  base::Status WriteSample(std::span<const uint8_t> frame, base::Duration duration);

  // Sends nothing more, from the moment this returns: a frame under way stops before its next packet, and
  // its pacing wait ends. Never waits for the frame (only for a packet's hand-over to the track).
  void Stop();

 private:
  void Wait(size_t bytes);

  std::shared_ptr<VideoTrack> track_;
  const base::Clock& clock_;
  SleepFn sleep_;

  std::stop_source halt_;  // Stop, for the pacing waits

  // Held for one packet's hand-over to the track, and by Stop.
  std::mutex sendMu_;
  bool stopped_ = false;

  mutable std::mutex mu_;  // held for a whole frame, waits included
  rtpVP8Packetizer pk_;
  double remainder_ = 0;
  double bps_ = 0;
  base::Duration next_{0};
  std::vector<std::vector<uint8_t>> packets_;
};

}  // namespace agent
