/*
 * Implements the WebRTC fakes: a peer connection whose negotiation steps can be held, delayed or
 * failed, data channels that record what is sent, a video track that keeps its packets, and a
 * factory that remembers each connection it makes. Events a test triggers, such as candidates,
 * states, channels, key-frame requests and channel messages and closes, run as tasks posted to the
 * RtcEventQueue. These tasks hold only weak pointers and are dropped once their object is gone or
 * the connection is closed. Faults reported by the queue go to the connection's onFault until it
 * closes.
 */
#include "internal/agent/testing/webrtc_fake.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace agent::testing {

namespace {

// The answer each connection gives until a test replaces its answer field.
constexpr const char* kDefaultAnswer =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=msid:brindlemark screen\r\na=sendonly\r\n"
    "a=setup:active\r\na=rtpmap:96 VP8/90000\r\n"
    "a=fingerprint:sha-256 "
    "01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=setup:active\r\n"
    "a=sctp-port:5000\r\n"
    "a=fingerprint:sha-256 "
    "01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20\r\n";

}  // namespace

base::Status FakeVideoTrack::WriteRTP(std::span<const uint8_t> packet) {
  std::lock_guard g(mu_);
  // Each packet is copied, so the caller may reuse its buffer.
  packets_.emplace_back(packet.begin(), packet.end());
  return {};
}

std::vector<std::vector<uint8_t>> FakeVideoTrack::Packets() const {
  std::lock_guard g(mu_);
  return packets_;
}

FakeDataChannel::FakeDataChannel(std::string label, bool ordered, std::optional<int> maxRetransmits,
                                 std::optional<int> maxPacketLifetime)
    : label_(std::move(label)),
      ordered_(ordered),
      maxRetransmits_(maxRetransmits),
      maxPacketLifetime_(maxPacketLifetime) {}

base::Status FakeDataChannel::SendText(std::string_view text) {
  // Size is checked before openness, so an oversized message on a closed channel reports its size;
  // the send hook is copied under mu_ and called after release, so it may send again.
  if (text.size() > kMaxDataMessage) return base::Fail("bericht te groot voor het datakanaal");
  if (!open_) return base::Fail("datakanaal is niet open");
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard g(mu_);
    sent_.push_back({true, std::string(text)});
    // buffered_ grows with every send until a test calls Drain.
    buffered_ += text.size();
    hook = onSendText_;
  }
  if (hook) hook(text);
  return {};
}

void FakeDataChannel::OnSendText(std::function<void(std::string_view)> f) {
  std::lock_guard g(mu_);
  onSendText_ = std::move(f);
}

base::Status FakeDataChannel::Send(std::span<const uint8_t> data) {
  if (data.size() > kMaxDataMessage) return base::Fail("bericht te groot voor het datakanaal");
  if (!open_) return base::Fail("datakanaal is niet open");
  std::lock_guard g(mu_);
  sent_.push_back({false, std::string(data.begin(), data.end())});
  buffered_ += data.size();
  return {};
}

void FakeDataChannel::Close() {
  closedByUs_ = true;
  // With linger_ set, our close only marks the channel closing, and onClose waits for RemoteClose.
  if (linger_) {
    if (open_.exchange(false)) closing_ = true;
    return;
  }
  // exchange ensures that only a close which finds the channel open posts onClose.
  if (open_.exchange(false)) Post([](Handlers& h) {
      if (h.onClose) h.onClose();
    });
}

void FakeDataChannel::SetHandlers(Handlers h) {
  std::lock_guard g(mu_);
  h_ = std::move(h);
}

void FakeDataChannel::Receive(DataMessage m) {
  Post([m = std::move(m)](Handlers& h) {
    if (h.onMessage) h.onMessage(m);
  });
}

void FakeDataChannel::RemoteClose() {
  // Either an open channel or one left closing by a lingering Close posts onClose once; a second
  // RemoteClose finds both flags false.
  if (open_.exchange(false) || closing_.exchange(false)) Post([](Handlers& h) {
      if (h.onClose) h.onClose();
    });
}

void FakeDataChannel::Drain(uint64_t bytes) {
  // onBufferedAmountLow fires only when the amount crosses from above threshold_ to at or below
  // it: with a threshold of 1000, buffered at 1500 and Drain(800) it fires, but a second
  // Drain(800) does not.
  const uint64_t before = buffered_.exchange(bytes);
  if (before > threshold_ && bytes <= threshold_) Post([](Handlers& h) {
      if (h.onBufferedAmountLow) h.onBufferedAmountLow();
    });
}

std::vector<DataMessage> FakeDataChannel::Sent() const {
  std::lock_guard g(mu_);
  return sent_;
}

void FakeDataChannel::Attach(RtcEventQueue* q, std::function<bool()> alive, RtcEventQueue::Fault fault) {
  std::lock_guard g(mu_);
  q_ = q;
  alive_ = std::move(alive);
  fault_ = std::move(fault);
}

void FakeDataChannel::Post(std::function<void(Handlers&)> fn) {
  RtcEventQueue* q;
  RtcEventQueue::Fault fault;
  {
    std::lock_guard g(mu_);
    q = q_;
    fault = fault_;
  }
  // Before Attach there is no queue, so the event is dropped.
  if (!q) return;
  // The channel must be owned by a shared_ptr; otherwise weak_from_this is empty and every posted
  // event does nothing.
  std::weak_ptr<FakeDataChannel> w = weak_from_this();
  q->Post([w, fn = std::move(fn)] {
    auto c = w.lock();
    if (!c) return;
    Handlers h;
    {
      std::lock_guard g(c->mu_);
      // The alive_ check set by EmitChannel stops channel events once the connection closes;
      // handlers are copied so they run without mu_ held.
      if (c->alive_ && !c->alive_()) return;
      h = c->h_;
    }
    fn(h);
  }, std::move(fault));
}

FakePeerConnection::FakePeerConnection(PeerConfig cfg, Callbacks cb, RtcEventQueue& q)
    : config(std::move(cfg)), answer(kDefaultAnswer), cb_(std::move(cb)), q_(q) {}

base::Status FakePeerConnection::SetRemoteOffer(const std::string& sdp, NegotiationDeadline until) {
  {
    std::lock_guard g(mu);
    offers.push_back(sdp);
    // The offer is kept in offers even when the call fails.
    if (closed_) return base::Fail("verbinding is gesloten");
    if (offerError) return base::Fail(*offerError);
  }
  return Step("remote description", until);
}

base::Result<std::string> FakePeerConnection::CreateAnswer(NegotiationDeadline until) {
  {
    std::lock_guard g(mu);
    if (closed_) return base::Fail("verbinding is gesloten");
    if (answerError) return base::Fail(*answerError);
  }
  // Answering takes two steps, each with its own limit, and answers counts only the completed
  // ones.
  if (auto st = Step("answer", until); !st) return base::Fail(st.error());
  if (auto st = Step("local description", until); !st) return base::Fail(st.error());
  std::lock_guard g(mu);
  answers++;
  return answer;
}

base::Status FakePeerConnection::Step(std::string_view what, NegotiationDeadline until) {
  std::unique_lock g(mu);
  stepsBegun_++;
  const auto begun = std::chrono::steady_clock::now();
  // No step waits longer than kNegotiationStep, even when the caller's deadline is later.
  const auto limit = std::min(until, begun + kNegotiationStep);
  bool answered = true;
  if (holdSteps) {
    // When steps are held, a step passes only if ReleaseSteps comes before the limit; released_
    // stays set, so every later step passes at once.
    answered = stepCv_.wait_until(g, limit, [&] { return released_ || closed_.load(); }) && released_;
  } else if (stepTime.count() > 0) {
    // Whether it is answered in time follows from the step's times alone, however late this thread wakes.
    answered = begun + stepTime <= limit;
    // With stepTime 2s and a limit 1s after begun, answered is false and the step waits until the
    // limit and then fails; with stepTime 1s and a limit of 5s it waits 1s and passes. Only a
    // close ends the wait early.
    stepCv_.wait_until(g, answered ? begun + stepTime : limit, [&] { return closed_.load(); });
  }
  // A close outranks both outcomes.
  if (closed_) return base::Fail("verbinding is gesloten");
  if (!answered) return base::Fail(fmt::format("{}: geen antwoord op tijd", what));
  return {};
}

void FakePeerConnection::ReleaseSteps() {
  {
    std::lock_guard g(mu);
    released_ = true;
  }
  stepCv_.notify_all();
}

int FakePeerConnection::StepsBegun() const {
  std::lock_guard g(mu);
  return stepsBegun_;
}

base::Status FakePeerConnection::AddRemoteCandidate(const IceCandidateInit& c) {
  std::lock_guard g(mu);
  if (closed_) return base::Fail("verbinding is gesloten");
  remoteCandidates.push_back(c);
  return {};
}

base::Result<StatsReport> FakePeerConnection::Stats() {
  std::lock_guard g(mu);
  if (statsError) return base::Fail(*statsError);
  return stats;
}

base::Result<std::vector<uint8_t>> FakePeerConnection::RemoteCertificate() {
  std::lock_guard g(mu);
  if (!remoteCertificate) return base::Fail("geen certificaat van de console");
  return *remoteCertificate;
}

void FakePeerConnection::Close() {
  // As the real connection: the first close does the work, and any later one returns at once.
  if (closing_.exchange(true)) return;
  std::function<void()> hook;
  {
    std::lock_guard g(mu);
    hook = onClose;
  }
  // onClose runs before closed_ is set, so steps and events still see the connection open during
  // the hook.
  if (hook) hook();
  closed_ = true;
  { std::lock_guard g(mu); }  // a step that saw it open waits by now
  // Without the lock above, this notify could fall between a step's check of closed_ and its wait,
  // and be lost.
  stepCv_.notify_all();
}

void FakePeerConnection::Post(std::function<void()> fn) {
  std::weak_ptr<FakePeerConnection> w = weak_from_this();
  q_.Post(
      [w, fn = std::move(fn)] {
        auto p = w.lock();
        // Tasks posted before Close but run after it are skipped.
        if (!p || p->closed_) return;
        fn();
      },
      [w](std::string_view what) {
        if (auto p = w.lock()) p->Fault(what);
      });
}

void FakePeerConnection::Fault(std::string_view what) {
  // Faults that arrive after close are ignored.
  if (!closed_ && cb_.onFault) cb_.onFault(what);
}

void FakePeerConnection::EmitCandidate(IceCandidateInit c) {
  Post([this, c = std::move(c)] {
    if (cb_.onLocalCandidate) cb_.onLocalCandidate(c);
  });
}

void FakePeerConnection::EmitState(PeerState s) {
  Post([this, s] {
    if (cb_.onConnectionState) cb_.onConnectionState(s);
  });
}

void FakePeerConnection::EmitChannel(std::shared_ptr<FakeDataChannel> ch) {
  std::weak_ptr<FakePeerConnection> w = weak_from_this();
  // The channel shares the connection's queue, and its events stop once the connection is closed
  // or gone.
  ch->Attach(
      &q_,
      [w] {
        auto p = w.lock();
        return p && !p->closed_;
      },
      [w](std::string_view what) {
        if (auto p = w.lock()) p->Fault(what);
      });
  Post([this, ch] {
    if (cb_.onDataChannel) cb_.onDataChannel(ch);
    DataChannel::Handlers h;
    {
      // The real connection announces channels that are already open: onOpen follows at once.
      std::lock_guard g(ch->mu_);
      h = ch->h_;
    }
    // Handlers are read after onDataChannel, so handlers installed by that callback receive
    // onOpen.
    if (ch->IsOpen() && h.onOpen) h.onOpen();
  });
}

void FakePeerConnection::EmitThrow(std::string what) {
  // The task throws on the queue, and Post has given the queue Fault as its fault callback for
  // this task.
  Post([what = std::move(what)] { throw std::runtime_error(what); });
}

void FakePeerConnection::EmitKeyFrameRequest() {
  Post([this] {
    if (cb_.onKeyFrameRequest) cb_.onKeyFrameRequest();
  });
}

base::Result<std::shared_ptr<PeerConnection>> FakePeerFactory::NewPeerConnection(const PeerConfig& cfg,
                                                                                 PeerConnection::Callbacks cb,
                                                                                 RtcEventQueue& queue) {
  std::lock_guard g(mu_);
  // A failure set by FailNext is used once: the next call fails, and the one after it succeeds.
  if (fail_) {
    auto err = *fail_;
    fail_.reset();
    return base::Fail(err);
  }
  auto p = std::make_shared<FakePeerConnection>(cfg, std::move(cb), queue);
  made_.push_back(p);
  return p;
}

std::vector<std::shared_ptr<FakePeerConnection>> FakePeerFactory::Made() const {
  std::lock_guard g(mu_);
  return made_;
}

std::shared_ptr<FakePeerConnection> FakePeerFactory::Last() const {
  std::lock_guard g(mu_);
  // Returns null before any connection has been made.
  return made_.empty() ? nullptr : made_.back();
}

void FakePeerFactory::FailNext(base::Error err) {
  std::lock_guard g(mu_);
  fail_ = std::move(err);
}

}  // namespace agent::testing
