// Text helpers of the GStreamer peer connection, visible for tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

typedef struct _GstBus GstBus;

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

// Watches the pad tasks of the pipeline whose bus this is for a thread that the system refuses. GStreamer
// starts a pad's task on a thread of its task pool and, when the system refuses that thread, only warns
// ("failed to create thread"); the element that started the task then waits for it for good. Every task
// made from now on (seen at its stream-status CREATE, which the thread that makes the task posts before it
// starts it) gets its threads through a pool of ours that asks the task's own pool for them and sees the
// refusal there, which is the only sign of one: report runs at once, on the thread that started the task
// (it must not wait), with the name of the element whose task it is. A task whose thread comes late (a
// loaded machine), or that is stopped before its thread ran, is never reported. Takes the bus's sync
// handler; stream-status messages go no further.
using TaskRefused = std::function<void(std::string_view element)>;
void WatchTaskRefusals(GstBus* bus, TaskRefused report);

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
