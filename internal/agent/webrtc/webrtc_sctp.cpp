/*
 * Walks the chunks of each outgoing SCTP packet and adds the payload of new DATA chunks to a
 * per-stream total. A chunk whose TSN is not after the highest seen counts as a retransmission and
 * is skipped. Control-PPID chunks move the TSN on but add no bytes.
 */
#include "internal/agent/webrtc/webrtc_sctp.h"

namespace agent::gstrtc {

namespace {

constexpr uint8_t kData = 0;
constexpr uint8_t kIData = 64;
constexpr uint32_t kPpidControl = 50;  // the channel establishment messages, not the application's
constexpr size_t kCommonHeader = 12;
constexpr size_t kDataHeader = 16;

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Serial number order of TSNs, which wrap.
bool After(uint32_t a, uint32_t b) { return a != b && uint32_t(a - b) < 0x80000000u; }

}  // namespace

void SctpSentCount::Packet(std::span<const uint8_t> packet, std::vector<uint16_t>& grown) {
  size_t at = kCommonHeader;
  while (at + 4 <= packet.size()) {
    const uint8_t* c = packet.data() + at;
    const size_t len = U16(c + 2);
    if (len < 4 || at + len > packet.size()) return;
    if (c[0] == kIData) blind_ = true;
    if (c[0] == kData && len >= kDataHeader) {
      const uint32_t tsn = U32(c + 4);
      if (!any_ || After(tsn, last_)) {
        any_ = true;
        last_ = tsn;
        const uint16_t stream = U16(c + 8);
        if (U32(c + 12) != kPpidControl && len > kDataHeader) {
          sent_[stream] += len - kDataHeader;
          grown.push_back(stream);
        }
      }
    }
    // Chunks are padded to four bytes: a length of 23 advances by 24.
    at += (len + 3) & ~size_t(3);
  }
}

uint64_t SctpSentCount::Sent(uint16_t stream) const {
  auto it = sent_.find(stream);
  return it == sent_.end() ? 0 : it->second;
}

}  // namespace agent::gstrtc
