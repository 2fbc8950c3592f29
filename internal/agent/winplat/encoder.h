// VP8 encoding behind agent::Encoder: one native encoder object.
#pragma once

#include "internal/agent/media.h"

struct zv_enc;

namespace winplat {

class encoder final : public agent::Encoder {
 public:
  // Takes ownership of e.
  explicit encoder(zv_enc* e) : e_(e) {}
  ~encoder() override;
  encoder(const encoder&) = delete;
  encoder& operator=(const encoder&) = delete;

  void Close() override;
  // The frame must be one contiguous I420 buffer of exactly the encoder's size, as a capturer's is.
  base::Result<Encoded> Encode(const agent::Frame& frame, bool forceKey) override;
  // Only the bit rate takes effect; a refused change keeps the previous rate and is not reported.
  base::Status SetRate(int fps, int kbps) override;

 private:
  zv_enc* e_;
};

// Encoder threads for a number of logical processors: half of them, within 1..4.
int EncoderThreads(int logicalProcessors);

}  // namespace winplat
