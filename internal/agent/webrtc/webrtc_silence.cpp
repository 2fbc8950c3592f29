/*
 * Turns the library's peer state and a received-packet count into reported states, with Report
 * dropping repeats. While the library says connected, OnTick reports disconnected after limit_
 * with no new packets, and connected again once the count moves.
 */
#include "internal/agent/webrtc/webrtc_silence.h"

namespace agent {

std::optional<PeerState> SilenceWatch::Report(PeerState s) {
  if (reported_ == s) return std::nullopt;
  reported_ = s;
  return s;
}

std::optional<PeerState> SilenceWatch::OnLibraryState(PeerState s, uint64_t received, base::Duration now) {
  if (s == PeerState::Connected && library_ != PeerState::Connected) {
    // The silence is measured from here, not from the last packet before.
    received_ = received;
    heardAt_ = now;
  }
  library_ = s;
  return Report(s);
}

std::optional<PeerState> SilenceWatch::OnTick(uint64_t received, base::Duration now) {
  if (library_ != PeerState::Connected) return std::nullopt;
  if (received != received_) {
    received_ = received;
    heardAt_ = now;
    if (reported_ == PeerState::Disconnected) return Report(PeerState::Connected);
    return std::nullopt;
  }
  // Only a connected report can fall to disconnected, so a silent peer is reported once, not on
  // every tick.
  if (reported_ == PeerState::Connected && now - heardAt_ >= limit_) return Report(PeerState::Disconnected);
  return std::nullopt;
}

}  // namespace agent
