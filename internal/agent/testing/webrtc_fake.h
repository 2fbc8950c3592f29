// A peer connection for tests of the session: it records what the session asks of it and lets the
// test play the console's side (candidates, connection states, channels, messages, key-frame requests).
// Events reach the session on the RtcEventQueue, as with the real connection, and none after Close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/webrtc/webrtc.h"
#include "internal/agent/webrtc/webrtc_queue.h"

namespace agent::testing {

class FakeVideoTrack final : public VideoTrack {
 public:
  base::Status WriteRTP(std::span<const uint8_t> packet) override;
  std::vector<std::vector<uint8_t>> Packets() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> packets_;
};

class FakeDataChannel final : public DataChannel, public std::enable_shared_from_this<FakeDataChannel> {
 public:
  explicit FakeDataChannel(std::string label, bool ordered = true, std::optional<int> maxRetransmits = std::nullopt,
                           std::optional<int> maxPacketLifetime = std::nullopt);

  std::string Label() const override { return label_; }
  bool Ordered() const override { return ordered_; }
  std::optional<int> MaxRetransmits() const override { return maxRetransmits_; }
  std::optional<int> MaxPacketLifetime() const override { return maxPacketLifetime_; }
  bool IsOpen() const override { return open_; }
  bool IsClosed() const override { return !open_ && !closing_; }
  uint64_t BufferedAmount() const override { return buffered_; }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override { threshold_ = bytes; }
  // Sent messages are recorded and count towards the buffered amount until Drain.
  base::Status SendText(std::string_view text) override;
  base::Status Send(std::span<const uint8_t> data) override;
  void Close() override;
  void SetHandlers(Handlers h) override;

  // The console's side. Each posts to the queue of the connection that announced the channel.
  void Receive(DataMessage m);
  void RemoteClose();
  // Our Close leaves the channel closing until the console closes its side too (RemoteClose), as a
  // real channel does.
  void LingerOnClose() { linger_ = true; }
  // Lets the buffered amount fall to bytes; crossing the threshold signals buffered-amount-low.
  void Drain(uint64_t bytes = 0);

  std::vector<DataMessage> Sent() const;
  // Called with each text message sent, on the sender's thread, once it is recorded.
  void OnSendText(std::function<void(std::string_view)> f);
  bool ClosedByUs() const { return closedByUs_; }
  // Whether the channel holds the connection's intake back, and how many times it began to. The last call
  // counts, as at the connection's gate.
  void HoldIntake(bool hold) override {
    if (onHoldCall) onHoldCall(hold);
    if (auto d = hold ? holdLate_ : letGoLate_; d.count() > 0) std::this_thread::sleep_for(d);
    if (hold && !intakeHeld_.exchange(true)) ++holds_;
    if (!hold) intakeHeld_ = false;
  }
  // Makes each hold (and each let-go) take effect that long after its call began, as a call made late
  // after its decision would; onHoldCall, when set before use, is told of each call as it begins.
  void DelayHoldCalls(std::chrono::microseconds hold, std::chrono::microseconds letGo) {
    holdLate_ = hold;
    letGoLate_ = letGo;
  }
  std::function<void(bool)> onHoldCall;
  bool IntakeHeld() const { return intakeHeld_; }
  int Holds() const { return holds_; }
  uint64_t Threshold() const { return threshold_; }

  // Set by the connection that announces the channel: its queue, whether it is still open, and its
  // fault handling, which a task of the channel's that throws reaches.
  void Attach(RtcEventQueue* q, std::function<bool()> alive, RtcEventQueue::Fault fault);

 private:
  friend class FakePeerConnection;
  void Post(std::function<void(Handlers&)> fn);

  const std::string label_;
  const bool ordered_;
  const std::optional<int> maxRetransmits_, maxPacketLifetime_;
  std::atomic<bool> open_{true};
  std::atomic<bool> closedByUs_{false};
  std::atomic<bool> intakeHeld_{false};
  std::atomic<int> holds_{0};
  std::chrono::microseconds holdLate_{0}, letGoLate_{0};
  std::atomic<bool> linger_{false}, closing_{false};
  std::atomic<uint64_t> buffered_{0};
  std::atomic<uint64_t> threshold_{0};

  mutable std::mutex mu_;
  Handlers h_;
  std::vector<DataMessage> sent_;
  std::function<void(std::string_view)> onSendText_;
  RtcEventQueue* q_ = nullptr;
  std::function<bool()> alive_;
  RtcEventQueue::Fault fault_;
};

class FakePeerConnection final : public PeerConnection, public std::enable_shared_from_this<FakePeerConnection> {
 public:
  FakePeerConnection(PeerConfig cfg, Callbacks cb, RtcEventQueue& q);

  base::Status SetRemoteOffer(const std::string& sdp, NegotiationDeadline until) override;
  base::Result<std::string> CreateAnswer(NegotiationDeadline until) override;
  base::Status AddRemoteCandidate(const IceCandidateInit& c) override;
  std::shared_ptr<VideoTrack> Video() override { return video; }
  base::Result<StatsReport> Stats() override;
  base::Result<std::vector<uint8_t>> RemoteCertificate() override;
  void Close() override;

  // The console's side: events posted to the session's queue (dropped after Close).
  void EmitCandidate(IceCandidateInit c);
  void EmitState(PeerState s);
  void EmitChannel(std::shared_ptr<FakeDataChannel> ch);
  void EmitKeyFrameRequest();
  // A task of the connection's that throws a std::runtime_error with what (as a fault in the session's
  // handling of an event would).
  void EmitThrow(std::string what);

  const PeerConfig config;
  const std::shared_ptr<FakeVideoTrack> video = std::make_shared<FakeVideoTrack>();

  // Answers, set by the test before use (guarded by mu).
  mutable std::mutex mu;
  std::string answer;  // the SDP CreateAnswer gives (a default with one sha-256 fingerprint)
  std::optional<base::Error> offerError, answerError, statsError;
  std::optional<std::vector<uint8_t>> remoteCertificate;  // none: an error
  StatsReport stats;
  // What the session did.
  std::vector<std::string> offers;
  std::vector<IceCandidateInit> remoteCandidates;
  int answers = 0;
  // Runs at the start of the first Close, on the closing thread (set before the close).
  std::function<void()> onClose;
  // The negotiation's steps as the real connection takes them (one in SetRemoteOffer, two in CreateAnswer),
  // in real time: each takes stepTime, or with holdSteps waits until ReleaseSteps. A step that would pass
  // its limit (the caller's deadline, and at most kNegotiationStep) waits until then and fails as the real
  // one does; a close ends the wait with a failure. Set before use.
  std::chrono::milliseconds stepTime{0};
  bool holdSteps = false;
  void ReleaseSteps();
  // Steps begun so far.
  int StepsBegun() const;

  bool Closed() const { return closed_; }

 private:
  void Post(std::function<void()> fn);
  // One negotiation step (named for its failure) that may wait no later than until.
  base::Status Step(std::string_view what, NegotiationDeadline until);
  // A task of the connection's threw: the session hears it, unless the connection is closed.
  void Fault(std::string_view what);

  Callbacks cb_;
  RtcEventQueue& q_;
  std::atomic<bool> closing_{false}, closed_{false};
  // Under mu: the steps' progress; stepCv wakes a waiting step at its release or the close.
  std::condition_variable stepCv_;
  bool released_ = false;
  int stepsBegun_ = 0;
};

class FakePeerFactory final : public PeerFactory {
 public:
  base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const PeerConfig& cfg, PeerConnection::Callbacks cb,
                                                                  RtcEventQueue& queue) override;

  // The connections made so far, and an error to give instead of the next one.
  std::vector<std::shared_ptr<FakePeerConnection>> Made() const;
  std::shared_ptr<FakePeerConnection> Last() const;
  void FailNext(base::Error err);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakePeerConnection>> made_;
  std::optional<base::Error> fail_;
};

}  // namespace agent::testing
