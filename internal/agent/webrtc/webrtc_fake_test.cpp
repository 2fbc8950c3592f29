#include <gtest/gtest.h>

#include "internal/agent/testing/webrtc_fake.h"

namespace agent::testing {
namespace {

// The fake keeps the real connection's promises: events on the queue's thread, in order, an open
// channel announced with onOpen, buffered-amount-low on crossing the threshold, nothing after Close, and
// a close only once.
TEST(FakePeerConnection, DeliversLikeTheRealOne) {
  RtcEventQueue q;
  std::vector<std::string> events;  // written on the queue thread only
  bool offThread = false;
  auto note = [&](std::string e) {
    if (!q.OnQueueThread()) offThread = true;
    events.push_back(std::move(e));
  };
  FakePeerFactory f;
  PeerConnection::Callbacks cb;
  cb.onConnectionState = [&](PeerState s) { note(std::string(PeerStateName(s))); };
  cb.onLocalCandidate = [&](const IceCandidateInit& c) { note(c.candidate); };
  cb.onKeyFrameRequest = [&] { note("key"); };
  cb.onDataChannel = [&](std::shared_ptr<DataChannel> ch) {
    note("channel " + ch->Label());
    DataChannel::Handlers h;
    h.onOpen = [&] { note("open"); };
    h.onMessage = [&](const DataMessage& m) { note("msg " + m.data); };
    h.onBufferedAmountLow = [&] { note("low"); };
    ch->SetHandlers(h);
  };
  auto pc = f.NewPeerConnection({}, cb, q);
  ASSERT_TRUE(pc);
  auto fake = f.Last();
  auto ch = std::make_shared<FakeDataChannel>("control");
  fake->EmitCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, "u"});
  fake->EmitState(PeerState::Connected);
  fake->EmitChannel(ch);
  ch->Receive({true, "hallo"});
  fake->EmitKeyFrameRequest();
  ch->SetBufferedAmountLowThreshold(10);
  ASSERT_TRUE(ch->SendText(std::string(100, 'x')));
  ch->Drain(50);  // still above the threshold
  ch->Drain(5);
  q.Drain();
  int closes = 0;
  {
    std::lock_guard g(fake->mu);
    fake->onClose = [&closes] { closes++; };
  }
  (*pc)->Close();
  (*pc)->Close();  // as the real one: closed once, a later close returns at once
  EXPECT_EQ(closes, 1);
  fake->EmitState(PeerState::Closed);
  ch->Receive({true, "te laat"});
  q.Drain();
  EXPECT_FALSE(offThread);
  EXPECT_EQ(events, (std::vector<std::string>{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "connected",
                                              "channel control", "open", "msg hallo", "key", "low"}));
  EXPECT_EQ(ch->Sent().size(), 1u);
}

}  // namespace
}  // namespace agent::testing
