// Cuts encoded VP8 frames into RTP packets (RFC 7741) with picture ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace agent {

class rtpVP8Packetizer {
 public:
  // No packet, header included, is larger than this.
  static constexpr size_t kMTU = 1200;
  static constexpr size_t kHeader = 12;
  // X and I set, with a 15-bit picture id.
  static constexpr size_t kDescriptor = 4;

  // Random initial sequence number, timestamp and picture id.
  rtpVP8Packetizer();
  rtpVP8Packetizer(uint16_t seq, uint32_t timestamp, uint16_t pictureId);

  // Appends the packets of one frame to out (payload type and SSRC 0, for the track to fill in). All
  // packets of the frame carry the current timestamp and the last one the marker; afterwards the
  // timestamp advances by step. An empty frame gives no packets and leaves the timestamp alone.
  void Packetize(std::span<const uint8_t> frame, uint32_t step, std::vector<std::vector<uint8_t>>& out);

  uint16_t NextSeq() const { return seq_; }
  uint32_t NextTimestamp() const { return ts_; }

 private:
  uint16_t seq_;
  uint32_t ts_;
  uint16_t pictureId_;  // 15 bits
};

}  // namespace agent
