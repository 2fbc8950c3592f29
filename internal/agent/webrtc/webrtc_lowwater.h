// A data channel's buffered amount against its low threshold, for the channels whose association's
// packets are counted (webrtc_sctp.h): what was given to the channel, less what the association has sent
// of its stream. The crossing down to the threshold is reported once per rise above it.
//
// The sender gives on its own thread while the association's encoder reports what it sent on another.
// Whether the amount is above the threshold is decided and changed under one lock, with the amount read
// there: a decision taken on one thread and applied after the other thread's (a report of a crossing
// whose rise a later message had renewed, which then cleared that rise) would leave a rise that is never
// reported, and a sender that waits for the report waits for good.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace agent::gstrtc {

class LowWater {
 public:
  // Where a rise above the threshold or a crossing down has been decided and not yet applied; a test may
  // pause there.
  enum class Step { Rise, Fall };

  // `sent` gives what the association has sent of the stream since the channel began (any thread; it
  // is called under this object's lock).
  explicit LowWater(std::function<uint64_t()> sent, std::function<void(Step)> pause = {})
      : sent_(std::move(sent)), pause_(std::move(pause)) {}

  // The crossing is watched from the first threshold set on.
  void SetThreshold(uint64_t bytes);
  // A message given to the channel: counted before it is handed on, so that its leaving is never seen
  // first.
  void Give(uint64_t n);
  // A message that the channel did not take after all. True when the amount has crossed down to the
  // threshold.
  bool Return(uint64_t n);
  // The association sent more of the stream (on the encoder's thread). True when the amount has crossed
  // down to the threshold.
  bool Moved();
  uint64_t Buffered() const;

 private:
  uint64_t BufferedLocked() const;
  bool CrossedLocked();

  const std::function<uint64_t()> sent_;
  const std::function<void(Step)> pause_;
  mutable std::mutex mu_;
  uint64_t given_ = 0;
  uint64_t threshold_ = 0;
  bool watch_ = false;
  bool above_ = false;
};

}  // namespace agent::gstrtc
