/*
 * Cuts each encoded frame into RTP packets and hands them to the track, spacing them in time at a
 * rate derived from the video bit rate. WriteSample holds mu_ for a whole frame, so frames never
 * interleave and the pacing schedule stays consistent. Stop may come from another thread at any
 * time.
 */
#include "internal/agent/media/paced_track.h"

#include <algorithm>
#include <cmath>

namespace agent {

pacedTrack::pacedTrack(std::shared_ptr<VideoTrack> track, const base::Clock& clock, SleepFn sleep)
    : pacedTrack(std::move(track), rtpVP8Packetizer(), clock, std::move(sleep)) {}

pacedTrack::pacedTrack(std::shared_ptr<VideoTrack> track, rtpVP8Packetizer pk, const base::Clock& clock,
                       SleepFn sleep)
    : track_(std::move(track)), clock_(clock), sleep_(std::move(sleep)), pk_(pk) {
  if (!sleep_) {
    // Using halt_'s token lets Stop cut a pacing sleep short.
    sleep_ = [this](base::Duration d) { clock_.Sleep(d, halt_.get_token()); };
  }
  SetRate(kPaceFloorKbps);
}

void pacedTrack::SetRate(int kbps) {
  std::lock_guard g(mu_);
  // For example, 4000 kbps gives 2.5 × 1000 × 4000 = 10e6 bit/s, while 200 kbps is raised to the
  // floor and gives 6.25e6.
  bps_ = kPaceFactor * 1000.0 * std::max(kbps, kPaceFloorKbps);
}

double pacedTrack::Rate() const {
  std::lock_guard g(mu_);
  return bps_;
}

void pacedTrack::Stop() {
  {
    std::lock_guard g(sendMu_);
    // stopped_ is set under sendMu_ before the waits are woken, so no packet can start its
    // hand-over after Stop returns.
    stopped_ = true;
  }
  halt_.request_stop();
}

base::Status pacedTrack::WriteSample(std::span<const uint8_t> frame, base::Duration duration) {
  std::lock_guard g(mu_);
  if (halt_.stop_requested()) return {};
  // Whole RTP ticks for this frame; the fraction is carried into the next one so that durations that
  // are not whole ticks do not drift.
  const double ticks = std::max(0.0, static_cast<double>(duration.count()) * kVideoClockRate / 1e9 + remainder_);
  const double whole = std::floor(ticks);
  remainder_ = ticks - whole;
  const auto step = static_cast<uint32_t>(static_cast<uint64_t>(whole));

  packets_.clear();
  pk_.Packetize(frame, step, packets_);
  base::Status first;
  for (const auto& p : packets_) {
    Wait(p.size());  // payload plus the 12 header bytes
    std::lock_guard s(sendMu_);
    if (stopped_) break;
    auto st = track_->WriteRTP(p);
    if (!st && first) first = st;
  }
  return first;
}

void pacedTrack::Wait(size_t bytes) {
  const base::Duration now = clock_.Mono();
  // An idle pacer builds up no credit: the schedule restarts at now.
  if (next_ < now) next_ = now;
  next_ += base::Duration(static_cast<int64_t>(std::llround(8.0 * static_cast<double>(bytes) / bps_ * 1e9)));
  // Only the time beyond the burst allowance is slept. At 6.25e6 bit/s, 262144 bits is about 42
  // ms.
  const base::Duration d =
      (next_ - now) - base::Duration(static_cast<int64_t>(std::llround(kPaceBurstBits / bps_ * 1e9)));
  if (d > base::Duration::zero()) sleep_(d);
}

}  // namespace agent
