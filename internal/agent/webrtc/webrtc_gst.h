// Text helpers of the GStreamer peer connection, visible for tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace agent {
class PeerConnection;
}

namespace agent::gstrtc {

// What the ICE library takes for one "stun:", "turn:" or "turns:" URL: "stun://host:port" or
// "turn(s)://user:password@host:port[?transport=udp|tcp]" with user and password percent-encoded.
// Default ports: 3478 for stun and turn, 5349 for turns. The host must be an IPv4 address: a URL with a
// name is refused, so that the ICE library never looks a name up.
struct NiceServer {
  bool stun = false;
  std::string uri;
};
base::Result<NiceServer> IceServerURI(std::string_view url, std::string_view user, std::string_view pass);

// Whether a candidate line ("candidate:..." or "a=candidate:...") is UDP over an IPv4 address literal.
// TCP, IPv6 and multicast DNS names (and any other host name) are not.
bool UsableCandidate(std::string_view candidate);

// The SDP with every a=candidate line that UsableCandidate refuses removed.
std::string FilterCandidates(std::string_view sdp);

// Gives the video section's track the ids the console should see: every "a=ssrc:N msid:S T" line of
// a video section becomes "a=ssrc:N msid:<stream> <track>" and the section gets one
// "a=msid:<stream> <track>" line (after its a=mid line, else at its end).
std::string RewriteVideoMsid(std::string_view sdp, std::string_view stream, std::string_view track);

// The ICE agent's settings of a connection made by NewGstPeerFactory, read back for tests.
struct IceAgentSettings {
  bool upnp = true;
  bool keepaliveConncheck = false;
  bool iceTcp = true;
};
base::Result<IceAgentSettings> InspectIceAgent(PeerConnection& pc);

namespace testing {
// What a test makes of a connection's own threads, its bus thread ("bus") and its silence watch
// ("stiltewacht"): the start of the one that refuse names fails, as a start that the system refuses; a join
// of one for which stuck says true gives up, as at a deadline that passed while the thread was stuck, and
// leaves the thread running until the function handed to stuck is called, which lets it go on and waits for
// its end. Empty: the threads as they are.
struct OwnThreads {
  std::string refuse;
  std::function<bool(std::string_view thread, std::function<void()> runOn)> stuck;
};
void SetOwnThreads(OwnThreads t);
}  // namespace testing

}  // namespace agent::gstrtc
