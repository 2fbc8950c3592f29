// What the SCTP association has handed on to the network, per stream, read from the packets it sends.
//
// webrtcbin counts a data channel's buffered amount only until a message reaches the SCTP association;
// what the association then holds back (the console's receive window is closed) is invisible to it.
// Counting the payload of every DATA chunk on its first transmission gives, with what was given to a
// channel, the bytes that still wait on the host.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace agent::gstrtc {

class SctpSentCount {
 public:
  // One outgoing SCTP packet (common header and chunks). Adds the streams whose count grew to `grown`.
  // Malformed packets and chunks are skipped; a retransmitted chunk is counted once.
  void Packet(std::span<const uint8_t> packet, std::vector<uint16_t>& grown);
  // Payload bytes of the application's messages on the stream sent so far.
  uint64_t Sent(uint16_t stream) const;
  // Set once a packet carried interleaved data chunks, whose messages this count cannot follow.
  bool Blind() const { return blind_; }

 private:
  bool any_ = false;
  uint32_t last_ = 0;  // the highest TSN seen
  bool blind_ = false;
  std::unordered_map<uint16_t, uint64_t> sent_;
};

}  // namespace agent::gstrtc
