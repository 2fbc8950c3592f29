#include "internal/agent/media/rtp_vp8.h"

#include <openssl/rand.h>

#include <algorithm>

namespace agent {

namespace {

template <class T>
T Random() {
  T v{};
  // A failing generator leaves 0: the values only need to be unpredictable, not secret.
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

}  // namespace

rtpVP8Packetizer::rtpVP8Packetizer()
    : seq_(Random<uint16_t>()), ts_(Random<uint32_t>()), pictureId_(Random<uint16_t>() & 0x7FFF) {}

rtpVP8Packetizer::rtpVP8Packetizer(uint16_t seq, uint32_t timestamp, uint16_t pictureId)
    : seq_(seq), ts_(timestamp), pictureId_(pictureId & 0x7FFF) {}

void rtpVP8Packetizer::Packetize(std::span<const uint8_t> frame, uint32_t step,
                                 std::vector<std::vector<uint8_t>>& out) {
  if (frame.empty()) return;
  constexpr size_t kChunk = kMTU - kHeader - kDescriptor;
  size_t off = 0;
  bool first = true;
  while (off < frame.size()) {
    const size_t n = std::min(kChunk, frame.size() - off);
    const bool last = off + n == frame.size();
    std::vector<uint8_t>& p = out.emplace_back(kHeader + kDescriptor + n);
    p[0] = 0x80;  // version 2
    p[1] = last ? 0x80 : 0x00;
    p[2] = static_cast<uint8_t>(seq_ >> 8);
    p[3] = static_cast<uint8_t>(seq_);
    p[4] = static_cast<uint8_t>(ts_ >> 24);
    p[5] = static_cast<uint8_t>(ts_ >> 16);
    p[6] = static_cast<uint8_t>(ts_ >> 8);
    p[7] = static_cast<uint8_t>(ts_);
    // bytes 8..11: SSRC, set by the track
    p[12] = first ? 0x90 : 0x80;  // X, and S on the first packet of the frame (partition 0)
    p[13] = 0x80;                 // I
    p[14] = static_cast<uint8_t>(0x80 | (pictureId_ >> 8));  // M: 15-bit picture id
    p[15] = static_cast<uint8_t>(pictureId_);
    std::copy_n(frame.data() + off, n, p.data() + kHeader + kDescriptor);
    seq_++;
    off += n;
    first = false;
  }
  ts_ += step;
  pictureId_ = (pictureId_ + 1) & 0x7FFF;
}

}  // namespace agent
