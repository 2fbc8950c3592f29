// One accepted offer as a live WebRTC session: the answer with the screen track, trickled candidates
// both ways, the check of the console's certificate against the operator's signed descriptor, the
// data channels and their services, renegotiations, and the one end of the session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/channels/block_state.h"
#include "internal/agent/channels/chat.h"
#include "internal/agent/channels/clip.h"
#include "internal/agent/channels/draw.h"
#include "internal/agent/channels/files_channel.h"
#include "internal/agent/channels/input.h"
#include "internal/agent/channels/term.h"
#include "internal/agent/signalling/offer_session.h"
#include "internal/agent/media/paced_media_loop.h"
#include "internal/agent/media/paced_track.h"
#include "internal/agent/media/pacer_meter.h"
#include "internal/agent/platform.h"
#include "internal/agent/session/session_log.h"
#include "internal/agent/signer.h"
#include "internal/agent/ui.h"
#include "internal/agent/webrtc/webrtc.h"
#include "internal/agent/webrtc/webrtc_queue.h"
#include "internal/agent/webrtc/webrtc_teardown.h"
#include "internal/agent/writer.h"
#include "internal/base/clock.h"
#include "internal/httpc/lookup.h"
#include "internal/protocol/control.h"
#include "internal/protocol/signal.h"
#include "internal/trust/offer.h"
#include "internal/trust/reject.h"

namespace agent {

// Limits of one session.
inline constexpr int kMaxRemoteICE = 256;       // remote candidates per session
inline constexpr size_t kMaxHeldICE = 64;       // held remote, and held own, candidates
inline constexpr size_t kMaxReoffers = 6;       // renegotiations per window
inline constexpr size_t kMaxTURNURLs = 4;       // relay URLs kept from an offer
inline constexpr size_t kMaxTURNSecret = 128;   // bytes of a relay user name or credential
inline constexpr size_t kMaxControlMessage = 1024;
inline constexpr uint64_t kTermLowWater = 524288;
// How long the session's end waits, off the event thread, for an upload it gave up to be removed: a file
// system that answers takes milliseconds; one that does not is left to the upload's thread (and, should
// the process go first, to the next start).
inline constexpr base::Duration kFilesSettle = std::chrono::seconds(1);
// Bytes the console may leave unread on the control channel; further control messages are dropped
// until it has caught up, so a console that does not read cannot make the host queue without end.
inline constexpr uint64_t kControlBacklog = 64 * 1024;
// Channels of a session. Every channel the console opens costs a thread of the WebRTC library until
// the connection ends, whether it is accepted or refused and closed, so a console that opens channels
// without end would exhaust the host. A console needs about seven (one per label); a session accepts
// at most kMaxInputChannels input channels, and one whose console opens more than kMaxChannels channels
// in all ends.
inline constexpr size_t kMaxInputChannels = 8;
inline constexpr int kMaxChannels = 32;

// The fixed reason of the end sent to the server and of the bye sent to the console.
inline constexpr std::string_view kEndReason = "sessie beëindigd";

// Local reasons with which a session ends.
namespace endreason {
inline constexpr std::string_view kOperator = "de operator beëindigde de sessie";
inline constexpr std::string_view kUser = "de klant beëindigde de sessie";
inline constexpr std::string_view kServer = "einde via de server";
inline constexpr std::string_view kLost = "verbinding weggevallen";
inline constexpr std::string_view kClosed = "verbinding verbroken";
inline constexpr std::string_view kMaxTime = "maximale sessieduur bereikt";
inline constexpr std::string_view kRestart = "de pc herstart";
inline constexpr std::string_view kFingerprint = "fingerprint_mismatch";
inline constexpr std::string_view kSetup = "opzetten mislukt";
inline constexpr std::string_view kBadReoffer = "ongeldige reoffer";
inline constexpr std::string_view kKeyChanged = "de console wisselde van sleutel tijdens de sessie";
inline constexpr std::string_view kReofferRefused = "reoffer niet te verwerken";
inline constexpr std::string_view kReanswerFailed = "reanswer niet te maken";
inline constexpr std::string_view kStopped = "agent gestopt";
inline constexpr std::string_view kTooManyChannels = "de console opende te veel datakanalen";
// A thread of the session's (its media loop, statistics, inventory, a channel's service) could not be made.
inline constexpr std::string_view kNoTask = "taak niet te starten";
// A task of the session's on the event queue failed with an exception.
inline constexpr std::string_view kFault = "interne fout";
}  // namespace endreason

// The session's waits, in one place so that tests can shorten them; users cannot.
struct rtcSessionTimings {
  // Disconnected or failed this long, or not connected this long after the answer: the end.
  base::Duration disconnect = std::chrono::seconds(45);
  base::Duration reofferWindow = std::chrono::seconds(60); // kMaxReoffers per this window
  base::Duration statsEvery = std::chrono::seconds(1);     // one statistics message
  base::Duration byeFlush = std::chrono::seconds(1);       // the end waits this long for the bye to arrive
  // The set-up's wait for the addresses of the offer's relay servers, all names together; a name not found
  // by then is left out of the session.
  base::Duration relayLookup = std::chrono::seconds(5);
  // The whole end, from its begin, and the server's end within it (the wait for the run's send lock
  // included); what nests in the end is in webrtc_teardown.h.
  base::Duration teardown = kTeardownLimit;
  base::Duration endSend = std::chrono::seconds(2);
  // A renegotiation's steps together (the console's offer applied, the answer made and applied; each also
  // at most kNegotiationStep): the session ends with the reason of the step that ran out past it.
  base::Duration renegotiation = std::chrono::seconds(20);
  mediaLoopTimings media;
};

// Whether an ICE server URL may be used: the scheme must be exactly turn, turns or stun, and with a
// non-empty allow-list the URL's host must be one of the allowed names (without regard to case).
bool turnHostAllowed(std::string_view url, std::span<const std::string> allowed);

// The ICE servers of an offer's relay record: at most kMaxTURNURLs allowed URLs, each rebuilt from its
// parsed scheme, host, port and transport, so that what was checked is what the ICE library reads.
std::vector<IceServer> iceServers(const std::optional<protocol::TURN>& turn, std::span<const std::string> allowed);

// The ICE servers with each host name replaced by its first IPv4 address, looked up through the process's one
// bounded lookup (httpc::Resolve with lookup; empty: the system's): each name once, all of them within budget
// on clock, and not past stop. A URL whose name is not found in that time is left out, with one line for the
// name through note (none once stop is requested); a server left without URLs goes. The media layer is given
// addresses only, and looks nothing up itself.
std::vector<IceServer> resolveIceServers(std::vector<IceServer> servers, const httpc::Lookup& lookup,
                                         const base::Clock& clock, std::stop_token stop, base::Duration budget,
                                         const std::function<void(std::string_view)>& note);

// The console's certificate (DER; none when the connection has none) against the signed fingerprint.
std::optional<trust::Reject> checkConsoleCert(const std::optional<std::vector<uint8_t>>& der,
                                              const protocol::Fingerprint& consoleFP);

// What a session needs from the run that carries it.
struct rtcSessionEnv {
  // Sends one signalling message whose d is the written JSON record.
  std::function<base::Status(std::string_view type, std::span<const uint8_t> sid, std::string_view record)> send;
  // The same, given up once limit has passed: the end's own message. Empty: send.
  std::function<base::Status(std::string_view type, std::span<const uint8_t> sid, std::string_view record,
                             base::Duration limit)>
      sendWithin;
  // A notice for Out and the user.
  std::function<void(std::string_view)> say;
  // The run's latest processor load.
  std::function<double()> cpu;
  // Clears the session from the run (the run tells OnActive), and cancels the run.
  std::function<void()> clearActive;
  std::function<void()> cancelRun;

  Signer* key = nullptr;
  std::shared_ptr<Platform> platform;
  std::shared_ptr<agent::UI> ui;
  std::shared_ptr<Writer> out;
  SessionLog* log = nullptr;
  std::vector<std::string> turnHosts;
  // The agent's User option: the logged-on user of an inventory that names none.
  std::string user;
  base::Duration maxSession = std::chrono::hours(8);
  std::function<void(PeerConfig&)> settingEngine;

  // The name lookup of the relay servers (empty: the system's), and the run's stop, which ends the set-up's
  // wait for them as the session's end does.
  httpc::Lookup lookup;
  std::stop_token runStop;

  // A task of the process's that the session needs and the system refused (named for the log): the set-up
  // fails.
  std::string unstarted;

  // The peer connections and the queue on which their events arrive; both outlive the session.
  PeerFactory* peers = nullptr;
  RtcEventQueue* queue = nullptr;
  const base::Clock* clock = &base::SystemClock();
  rtcSessionTimings timings;
};

class rtcSession final : public OfferSession, public std::enable_shared_from_this<rtcSession> {
 public:
  rtcSession(rtcSessionEnv env, protocol::Bytes sid, trust::Verified v, protocol::Offer offer);
  ~rtcSession() override;
  rtcSession(const rtcSession&) = delete;
  rtcSession& operator=(const rtcSession&) = delete;

  // Builds the peer connection and answers. An error ends the session with "opzetten mislukt" (the
  // caller does that); a session that ended while it was being set up gives no error.
  base::Status Start() override;
  void AddRemoteICE(const protocol::ICECandidate& c) override;
  // Hands a renegotiation to the session's renegotiation task and returns: its steps never wait on the
  // caller's thread (the signalling read loop).
  void Reoffer(std::string sdp) override;
  // Ends the session; only the first call has an effect. The waits of the end are the session's timer
  // task's: a caller on a thread that every session shares returns at once, any other once the end is over.
  void End(std::string_view localReason, bool tellServer) override;

  bool Ended() const override;
  bool WaitEnded(std::stop_token st) override;
  bool Verified() const override { return verified_.load(); }
  std::span<const uint8_t> SessionID() const override { return sid_.span(); }
  std::span<const uint8_t> ResumeToken() const override { return offer_.resume.span(); }

  // Set once, before Start: clears the session from its run.
  void setClearActive(std::function<void()> f) { env_.clearActive = std::move(f); }

  // The peer connection's callbacks; public for tests, which drive them through a fake connection.
  void onConnectionState(PeerState s);
  void onDataChannel(std::shared_ptr<DataChannel> ch);
  void onLocalCandidate(const IceCandidateInit& c);

  // The control channel's handling of one message, and the statistics of one second.
  void controlMessage(std::string_view msg);
  void statsTick();
  // The session's blocking state, made on the first call: none before the certificate check and on a
  // platform that cannot block input.
  std::shared_ptr<blockState> blocker();

 private:
  struct Timer {
    std::optional<base::Duration> due;  // monotonic
    std::string_view reason;
  };
  // What the end does after its first, immediate part: everything that may wait.
  struct endRest {
    // Watched from the end's begin: every wait below ends within its limit.
    std::unique_ptr<Teardown> teardown;
    std::string reason;
    bool tellServer = false;
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<mediaLoop> media;
    std::shared_ptr<DataChannel> control;
    std::shared_ptr<blockState> block;
    std::shared_ptr<fileSession> files;
    // The bye went out: the end closes the control channel and waits, at most byeFlush, until the
    // console has closed its side too.
    bool flush = false;
    std::shared_ptr<rtcSession> self;  // holds the session while its timer task finishes the end
  };

  base::Status setUp();
  void verifyDTLS();
  // A thread of the session's (named for the log) could not be made: the session ends. False then.
  bool taskStarted(const base::Status& st, std::string_view task);
  // A task of the session's on the event queue threw: the session ends.
  void faulted(std::string_view what);
  void sendControl(const protocol::ControlMsg& m);
  void sendMonitors();
  bool canCaptureAll();
  void setViewOnly(bool on);
  // Hands restart (mode) to the session's one restart task, unless a restart is under way.
  void startRestart(std::string mode);
  void restartLoop(std::stop_token st);
  void restart(std::string mode);
  void restartDone();  // a restart is over; the next request is taken
  void logInput();
  // Makes the candidate task unless it runs; a task that cannot be made ends the session (false then).
  bool iceTaskStarted();
  void iceLoop(std::stop_token st);
  void renegLoop(std::stop_token st);
  void renegotiate(const std::string& sdp);
  void timerLoop(std::stop_token st);
  void finishEnd(endRest rest);
  void statsLoop(std::stop_token st);
  void armLocked(Timer& t, base::Duration after);
  void logEntry(std::string_view outcome, std::string_view reason, std::string_view check, std::string_view detail,
                bool withDuration);
  template <class T>
  base::Status sendSignal(std::string_view type, const T& record);
  // The run as the session's own tasks reach it (the inventory's sends, the statistics' processor load):
  // nothing once the end has let the run go.
  base::Status sendFromTask(std::string_view type, std::string_view record);
  double runCPU();

  rtcSessionEnv env_;
  const protocol::Bytes sid_;
  const trust::Verified v_;
  const protocol::Offer offer_;

  std::atomic<bool> verified_{false};
  std::atomic<bool> restarting_{false};
  std::atomic<bool> viewOnly_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> servicesStarted_{false};
  base::Duration startedAt_{0};  // monotonic, set before started_
  std::shared_ptr<inputHandler> input_;  // every input channel's, made with the session
  std::stop_source blockEnd_;            // the session's end, for the block state

  // The screen list last sent to the console, held while a list is sent (the channel's opening and the
  // statistics tick may both send one).
  std::mutex monitorsMu_;
  std::optional<std::vector<protocol::Monitor>> sentMonitors_;

  // The session lock.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int remoteICE_ = 0;
  std::shared_ptr<PeerConnection> pc_;
  std::vector<IceCandidateInit> pendingICE_;
  // Own candidates not sent yet, in the order gathered, at most kMaxHeldICE (more are dropped): held while
  // the answer (or a renegotiation's) has not gone out, then sent by the session's candidate task, never by
  // the event queue that gathers them (a send may wait on the server's connection).
  std::deque<protocol::ICECandidate> outICE_;
  std::condition_variable_any iceCv_;
  bool answerSent_ = false;
  bool connected_ = false;
  std::shared_ptr<DataChannel> control_;
  bool chatTaken_ = false, clipTaken_ = false, drawTaken_ = false, fileTaken_ = false, termTaken_ = false;
  std::shared_ptr<DataChannel> chatDC_, clipDC_, fileDC_, drawDC_;
  std::shared_ptr<chatSession> chat_;
  std::shared_ptr<fileSession> files_;
  std::stop_source filesEnd_;  // the session's end, for the file service
  // The session's end, as the channel services and the inventory sender see it; requested first in End.
  std::stop_source endSrc_;
  std::shared_ptr<termSession> term_;
  std::shared_ptr<clipSession> clip_;
  std::shared_ptr<drawSession> draw_;  // clears the drawer once the session ends
  std::vector<std::shared_ptr<DataChannel>> inputDCs_;
  int channels_ = 0;  // channels the console opened, refused ones included
  std::shared_ptr<blockState> block_;
  std::shared_ptr<pacedTrack> track_;
  std::shared_ptr<mediaLoop> media_;
  int fps_ = kDefaultFPS, kbps_ = kDefaultKbps;  // the last quality handed to the media loop
  Timer disc_, max_;
  bool ending_ = false;  // End has begun
  std::optional<endRest> rest_;  // an end begun on another thread, for the timer task to finish
  bool done_ = false;

  // Shared by a task's call into the run; the end takes it whole, once such a call has returned, before it
  // lets the run go (which may let the agent go at once).
  std::shared_mutex runMu_;
  bool runLetGo_ = false;

  // Renegotiations run on the session's renegotiation task, one after the other in the order they came,
  // never on the thread that hands them over (the signalling read loop, which reads on meanwhile): the
  // media library's steps may take seconds. A console's candidate that comes while one is handed over and
  // not finished follows it in the same queue, so that the connection has it after that renegotiation, as
  // when the read loop waited for it. Under the session lock.
  struct renegStep {
    std::optional<std::string> offer;  // a renegotiation's offer; else the candidate
    IceCandidateInit candidate;
  };
  std::deque<renegStep> renegSteps_;
  size_t renegICE_ = 0;     // candidates among renegSteps_
  bool renegBusy_ = false;  // the task is on a step it took
  std::condition_variable_any renegCv_;
  std::vector<base::Duration> reofferTimes_;  // renegotiations handed over within the window

  struct InputSnapshot {
    int64_t received = 0, limited = 0, sent = 0, failed = 0;
    bool viewOnly = false;
    bool operator==(const InputSnapshot&) const = default;
  };
  InputSnapshot lastInput_;  // a session starts with nothing received, sent or refused
  // The platform's injection counters when the session was made: the session reports what it added.
  InputStats inputBase_;
  int statTicks_ = 0;
  meter cpuM_, fpsM_;

  std::once_flag endOnce_;

  std::mutex tasksMu_;
  // The one operator-requested restart at a time, under tasksMu_: busy from the request's hand-over
  // until just before its answer; next is the request the restart task is to take.
  bool restartBusy_ = false;
  std::optional<std::string> restartNext_;
  std::condition_variable_any restartCv_;
  std::jthread restartTask_;  // made by the first request, for the rest of the session
  std::jthread inventoryTask_;  // the session's one inventory
  std::jthread renegTask_;      // made by the first renegotiation, for the rest of the session
  std::jthread iceTask_;        // sends own candidates; made once an answer has gone out
  std::jthread statsTask_;
  std::string noTimer_;     // why the timer task could not be made (Start then fails); empty when it runs
  std::jthread timerTask_;  // last member: stopped and joined first
};

// The factory of WebRTC sessions over the platform's media framework, for the signalling client. Only
// tests pass other timings.
SessionFactory WebRTCSessionFactory(rtcSessionTimings timings = {});
// The one-time work of the process's first WebRTC session, done ahead of its offer (a run does it at
// its start when its sessions are these).
void PrepareWebRTCSessions();

// The environment of a session made for a run: the run's sending, notices, options and key.
rtcSessionEnv EnvFromHost(SessionHost& host);

}  // namespace agent
