// The connection state that the session sees, from the media library's own state and what arrives
// from the peer.
//
// The ICE library notices a peer that went quiet only after its consent checks have failed for a long
// while, and then says "failed" straight away. A console that has really gone (its PC off, its network
// gone) should count as disconnected within seconds, so that the session's own disconnection timer
// starts at once. A live console always sends something: receiver reports for the video, SCTP
// acknowledgements and heartbeats. So while the library says connected, a peer from which nothing at
// all has arrived for the silence limit is reported disconnected, and connected again as soon as
// packets arrive. Every other state of the library is passed on as it comes.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/agent/webrtc/webrtc.h"
#include "internal/base/clock.h"

namespace agent {

// Not thread-safe: one owner feeds it in order.
class SilenceWatch {
 public:
  explicit SilenceWatch(base::Duration limit) : limit_(limit) {}

  // The library reported state s; received is the count of packets from the peer so far and now a
  // monotonic time. Gives the state to report: s, unless it only repeats the last report.
  std::optional<PeerState> OnLibraryState(PeerState s, uint64_t received, base::Duration now);

  // A regular look at the count of packets from the peer. Gives a change to report, if any.
  std::optional<PeerState> OnTick(uint64_t received, base::Duration now);

 private:
  std::optional<PeerState> Report(PeerState s);

  base::Duration limit_;
  PeerState library_ = PeerState::New;
  std::optional<PeerState> reported_;
  uint64_t received_ = 0;
  base::Duration heardAt_{0};  // when the count last moved, or the library last said connected
};

}  // namespace agent
