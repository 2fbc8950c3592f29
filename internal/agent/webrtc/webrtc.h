// The agent's view of one WebRTC peer connection: the answering side of a console's offer, with one
// local VP8 video track fed with our own RTP packets and the data channels that the console opens.
//
// Every callback runs on one RtcEventQueue thread (webrtc_queue.h), in the order the events happened,
// never on the media library's own threads; session state can be touched there without further locks
// against the library. No callback runs after Close has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace agent {

class RtcEventQueue;

// One trickled ICE candidate, as the signalling protocol carries it.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..." (without "a=")
  std::string sdpMid;
  int sdpMLineIndex = 0;
  std::string usernameFragment;
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// The standard WebRTC name: "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view PeerStateName(PeerState s);

// One ICE server. The URLs are "stun:", "turn:" or "turns:" URLs that the caller has already checked
// against its allow-list, with an IPv4 address for the host (the caller looks names up: the factory over the
// media framework refuses a URL with a name); the credentials apply to the TURN URLs.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// A connected peer from which nothing at all has arrived for this long is reported disconnected
// (webrtc_silence.h); a live console sends receiver reports and acknowledgements every second or so.
inline constexpr base::Duration kPeerSilence = std::chrono::seconds(5);

struct PeerConfig {
  std::vector<IceServer> iceServers;
  // IPv4 addresses to gather candidates on; empty: every IPv4 address of the machine's interfaces
  // except loopback. Tests name 127.0.0.1 here to keep all traffic on the machine.
  std::vector<std::string> localAddresses;
  // Ids of the one video track, as the console sees them in the answer.
  std::string videoTrackId = "screen";
  std::string videoStreamId = "brindlemark";
  // Silence from a connected peer after which the connection is reported disconnected.
  base::Duration silence = kPeerSilence;
};

// The part of the statistics report that describes the network path: the candidate pairs and the
// candidates they refer to.
struct StatsCandidatePair {
  std::string id;
  std::string state;  // "succeeded", "in-progress", "failed", ...
  bool nominated = false;
  std::string localCandidateId;
  std::string remoteCandidateId;
};

struct StatsCandidate {
  std::string id;
  bool isCandidate = true;    // false for an entry of another kind stored under the same id
  std::string candidateType;  // "host", "srflx", "prflx", "relay" or the library's own name
  std::string address;
  int port = 0;
  std::string protocol;       // "udp" or "tcp"
  std::string relayProtocol;  // for a local relay candidate: "udp", "tcp" or "tls"; empty when unknown
};

struct StatsReport {
  std::vector<StatsCandidatePair> pairs;
  std::vector<StatsCandidate> candidates;
  const StatsCandidate* Find(std::string_view id) const;
};

// One message on a data channel.
struct DataMessage {
  bool text = false;
  std::string data;
};

// How long one step of a negotiation (the console's offer applied, the answer made, the answer applied) is
// waited for at most: the media library builds the connection's elements there, which a loaded machine
// stretches to seconds (over 5 s seen beside CPU hogs). A close ends the wait sooner.
inline constexpr base::Duration kNegotiationStep = std::chrono::seconds(30);
// The point after which no step of a negotiation waits any longer (each also waits at most
// kNegotiationStep): a renegotiation's steps share one budget; the first answer's have none.
using NegotiationDeadline = std::chrono::steady_clock::time_point;
inline constexpr NegotiationDeadline kNoNegotiationDeadline = NegotiationDeadline::max();

// Messages larger than this cannot be sent: the answer advertises no larger size to the console.
inline constexpr size_t kMaxDataMessage = 65536;

// The console's messages that a connection has taken and its session's handlers have not run yet (each
// counted with kIntakeMessageCost besides its bytes): past this the connection takes nothing more from
// the console until a quarter of it is left.
inline constexpr size_t kIntakeBacklog = 4 << 20;
inline constexpr size_t kIntakeMessageCost = 256;

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string Label() const = 0;
  virtual bool Ordered() const = 0;
  // Absent when the channel has no such limit (a limit of 0 is a limit).
  virtual std::optional<int> MaxRetransmits() const = 0;
  virtual std::optional<int> MaxPacketLifetime() const = 0;
  virtual bool IsOpen() const = 0;
  // Closed at both ends: after Close, once the peer has closed its side too (everything sent before
  // the Close has then been delivered), or when the connection is gone.
  virtual bool IsClosed() const = 0;

  virtual uint64_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(uint64_t bytes) = 0;

  // One text or binary message; an error when the channel is not open or the message is too large.
  virtual base::Status SendText(std::string_view text) = 0;
  virtual base::Status Send(std::span<const uint8_t> data) = 0;
  virtual void Close() = 0;
  // Holds back (true) or lets go (false) what the connection takes from the console: while any of its
  // channels holds, the connection takes no packet of the console's, so the console's stack can send only
  // what its window allows and then waits. Every channel of the connection waits with it, and the video's
  // feedback too; no other connection does. A channel's hold ends with the channel and at the connection's
  // close. The channel's last call counts: a caller that decides on more than one thread calls under the
  // lock under which it decides. Never waits.
  virtual void HoldIntake(bool hold) { (void)hold; }

  struct Handlers {
    // Runs once when the channel is open; also for a channel that was already open when it was announced.
    std::function<void()> onOpen;
    std::function<void()> onClose;
    std::function<void(const DataMessage&)> onMessage;
    std::function<void()> onBufferedAmountLow;
  };
  // Replaces the handlers. Set them inside the peer connection's onDataChannel callback to see every
  // event of the channel.
  virtual void SetHandlers(Handlers h) = 0;
};

// The local RTP video track.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // Sends one RTP packet. Its payload type and SSRC are replaced with those the connection negotiated;
  // sequence number, timestamp, marker and payload are sent as they are. Before an offer with a video
  // section was applied, and when the console's offer has none, packets are dropped without error.
  virtual base::Status WriteRTP(std::span<const uint8_t> packet) = 0;
};

class PeerConnection {
 public:
  struct Callbacks {
    // An own candidate, filtered to UDP over IPv4; the end of gathering is not passed on.
    std::function<void(const IceCandidateInit&)> onLocalCandidate;
    // The connection's state as the library reports it, with one addition: while connected, a peer
    // from which nothing has arrived for PeerConfig::silence is reported disconnected, and connected
    // again once it is heard. A state is not reported twice in a row.
    std::function<void(PeerState)> onConnectionState;
    // A channel that the console opened.
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
    // The console asked for a key frame (picture loss or full intra request).
    std::function<void()> onKeyFrameRequest;
    // A task of this connection's on the event queue (one of the callbacks above, or a channel's handler)
    // threw; the text is what it threw. The queue goes on with the next task.
    std::function<void(std::string_view what)> onFault;
    // A task of the media library (named by its element) got no thread: the system refused it, and what
    // that element does never happens. On the event queue.
    std::function<void(std::string_view task)> onTaskRefused;
  };

  virtual ~PeerConnection() = default;

  // SetRemoteOffer and CreateAnswer are called by one task at a time (the session serialises its
  // negotiations); every other method may be called from any thread.

  // Applies the console's offer (the first one, or a renegotiation); one step, waited for until `until`.
  virtual base::Status SetRemoteOffer(const std::string& sdp, NegotiationDeadline until) = 0;
  // Creates the answer, sets it as the local description and gives its SDP text; two steps, neither
  // waited for past `until`.
  virtual base::Result<std::string> CreateAnswer(NegotiationDeadline until) = 0;
  // A remote candidate. Candidates other than UDP over IPv4 (TCP, IPv6, multicast DNS names) are
  // dropped without error, as is an empty end-of-candidates marker.
  virtual base::Status AddRemoteCandidate(const IceCandidateInit& c) = 0;

  virtual std::shared_ptr<VideoTrack> Video() = 0;

  virtual base::Result<StatsReport> Stats() = 0;
  // The DER bytes of the console's DTLS certificate; an error before the DTLS handshake finished.
  virtual base::Result<std::vector<uint8_t>> RemoteCertificate() = 0;

  // Closes the connection and its channels; no callback runs after it returns. Safe to call again.
  virtual void Close() = 0;
};

// Makes peer connections. The queue delivers the callbacks and must outlive every connection made.
class PeerFactory {
 public:
  virtual ~PeerFactory() = default;
  virtual base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const PeerConfig& cfg,
                                                                          PeerConnection::Callbacks cb,
                                                                          RtcEventQueue& queue) = 0;
};

// The factory over the platform's media framework.
std::unique_ptr<PeerFactory> NewGstPeerFactory();

// Does ahead of time what the first connection of the process would otherwise do while the console
// waits for the answer: the framework's initialisation, the loading of the plugins that a connection
// uses and the DTLS certificate, which the framework makes once per process and every connection of
// the process shows. Safe from any thread: the first call does the work, and a call while it runs
// waits for it.
void PrepareGstMedia();

}  // namespace agent
