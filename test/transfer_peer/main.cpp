// A peer on the host's own WebRTC layer that only moves bytes on a data channel: the measure that the
// file channel is held against (test/bench_files.py). It answers one offer; signalling is one JSON
// object per line, {"t":"offer","sdp":...} and {"t":"ice","candidate":{...}} in on standard input,
// {"t":"answer","sdp":...} and {"t":"ice","candidate":{...}} out on standard output. On its channel:
//   {"k":"get","size":N}  N bytes in binary messages of 16,384 bytes, then {"k":"end"}; it pauses
//                         while more than 1 MiB waits in the channel and goes on when the channel
//                         reports that it has drained to that level;
//   {"k":"put","size":N}  {"k":"ready"}, then it counts the binary messages up to the console's
//                         {"k":"end"}, and answers {"k":"ok"} (or {"k":"err"} when the count differs).
// ICE stays on loopback.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/webrtc/webrtc.h"
#include "internal/agent/webrtc/webrtc_queue.h"

namespace {

using json = nlohmann::json;

constexpr size_t kChunk = 16384;
constexpr uint64_t kHighWater = 1 << 20;

std::mutex outMu;

void Emit(const json& m) {
  std::lock_guard g(outMu);
  std::cout << m.dump() << std::endl;
}

// One channel's transfers; handlers run on the event queue, a download on a thread of its own.
class Mover : public std::enable_shared_from_this<Mover> {
 public:
  explicit Mover(std::shared_ptr<agent::DataChannel> ch) : ch_(std::move(ch)) {}

  void Attach() {
    std::weak_ptr<Mover> self = weak_from_this();
    ch_->SetBufferedAmountLowThreshold(kHighWater);
    agent::DataChannel::Handlers h;
    h.onMessage = [self](const agent::DataMessage& m) {
      if (auto s = self.lock()) s->Message(m);
    };
    h.onBufferedAmountLow = [self] {
      if (auto s = self.lock()) {
        { std::lock_guard g(s->mu_); }
        s->cv_.notify_all();
      }
    };
    h.onOpen = [] { std::fprintf(stderr, "transfer_peer: channel open\n"); };
    ch_->SetHandlers(std::move(h));
  }

 private:
  void Message(const agent::DataMessage& m) {
    if (!m.text) {
      got_ += m.data.size();
      return;
    }
    json req = json::parse(m.data, nullptr, false);
    if (!req.is_object()) return;
    const std::string k = req.value("k", "");
    if (k == "get") {
      const uint64_t size = req.value("size", uint64_t{0});
      if (sender_.joinable()) sender_.join();
      sender_ = std::jthread([self = shared_from_this(), size] { self->Send(size); });
    } else if (k == "put") {
      want_ = req.value("size", uint64_t{0});
      got_ = 0;
      (void)ch_->SendText(R"({"k":"ready"})");
    } else if (k == "end") {
      (void)ch_->SendText(got_ == want_ ? R"({"k":"ok"})" : R"({"k":"err","code":"invalid"})");
    }
  }

  void Send(uint64_t size) {
    std::vector<uint8_t> chunk(kChunk);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<uint8_t>(i * 31 % 251);
    for (uint64_t sent = 0; sent < size;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(1), [&] { return ch_->BufferedAmount() <= kHighWater || !ch_->IsOpen(); });
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - sent));
      if (!ch_->Send(std::span<const uint8_t>(chunk.data(), n))) return;
      sent += n;
    }
    (void)ch_->SendText(R"({"k":"end"})");
  }

  std::shared_ptr<agent::DataChannel> ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t want_ = 0, got_ = 0;  // event queue only
  std::jthread sender_;
};

}  // namespace

int main() {
  agent::RtcEventQueue queue;
  std::shared_ptr<Mover> mover;
  agent::PeerConnection::Callbacks cb;
  cb.onLocalCandidate = [](const agent::IceCandidateInit& c) {
    Emit({{"t", "ice"},
          {"candidate", {{"candidate", c.candidate}, {"sdpMid", c.sdpMid}, {"sdpMLineIndex", c.sdpMLineIndex},
                         {"usernameFragment", c.usernameFragment}}}});
  };
  cb.onDataChannel = [&mover](std::shared_ptr<agent::DataChannel> ch) {
    mover = std::make_shared<Mover>(std::move(ch));
    mover->Attach();
  };
  cb.onConnectionState = [](agent::PeerState s) {
    std::fprintf(stderr, "transfer_peer: %s\n", std::string(agent::PeerStateName(s)).c_str());
  };
  agent::PeerConfig cfg;
  cfg.localAddresses = {"127.0.0.1"};
  auto factory = agent::NewGstPeerFactory();
  auto made = factory->NewPeerConnection(cfg, cb, queue);
  if (!made) {
    std::fprintf(stderr, "transfer_peer: %s\n", made.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<agent::PeerConnection> pc = *made;
  std::string line;
  while (std::getline(std::cin, line)) {
    json m = json::parse(line, nullptr, false);
    if (!m.is_object()) continue;
    const std::string t = m.value("t", "");
    if (t == "offer") {
      if (auto st = pc->SetRemoteOffer(m.value("sdp", ""), agent::kNoNegotiationDeadline); !st) {
        std::fprintf(stderr, "transfer_peer: %s\n", st.error().Text().c_str());
        return 1;
      }
      auto answer = pc->CreateAnswer(agent::kNoNegotiationDeadline);
      if (!answer) {
        std::fprintf(stderr, "transfer_peer: %s\n", answer.error().Text().c_str());
        return 1;
      }
      Emit({{"t", "answer"}, {"sdp", *answer}});
    } else if (t == "ice" && m.contains("candidate") && m["candidate"].is_object()) {
      const json& c = m["candidate"];
      agent::IceCandidateInit init;
      init.candidate = c.value("candidate", "");
      init.sdpMid = c.contains("sdpMid") && c["sdpMid"].is_string() ? c["sdpMid"].get<std::string>() : "";
      init.sdpMLineIndex = c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number() ? c["sdpMLineIndex"].get<int>() : 0;
      (void)pc->AddRemoteCandidate(init);
    }
  }
  queue.Post([&mover] { mover.reset(); });
  queue.Drain();
  pc->Close();
  return 0;
}
