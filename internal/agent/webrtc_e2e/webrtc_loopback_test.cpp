// The WebRTC layer against a real console peer (aiortc) on loopback: SDP and ICE go over the peer's
// stdin and stdout; video is VP8 from libvpx through the paced track; data channels carry text, binary
// and a bulk transfer with back-pressure.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/media/paced_track.h"
#include "internal/agent/webrtc/webrtc.h"
#include "internal/agent/webrtc/webrtc_gst.h"
#include "internal/agent/webrtc/webrtc_path.h"
#include "internal/agent/webrtc/webrtc_queue.h"

extern char** environ;

namespace agent {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A warning or critical of GLib or of a library on it (a freed object in use shows as one first) fails
// the run; criticals end it at once (ctest runs it with G_DEBUG=fatal-criticals). One warning is
// expected: libnice's, when webrtcbin 1.22 lets go of an ICE agent that used a relay without closing it
// first, that its TURN allocations are left to expire on the relay.
class GlibComplaints : public testing::Environment {
 public:
  GlibComplaints() { g_log_set_writer_func(Write, this, nullptr); }
  void TearDown() override {
    std::lock_guard g(mu_);
    for (const auto& m : seen_) ADD_FAILURE() << "GLib complained: " << m;
  }

 private:
  static GLogWriterOutput Write(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer self) {
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
      std::string domain, message;
      for (gsize i = 0; i < n; i++) {
        if (fields[i].length != -1) continue;
        if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char*>(fields[i].value);
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0) message = static_cast<const char*>(fields[i].value);
      }
      if (!(domain == "libnice" && message.find("alive TURN refreshes") != std::string::npos)) {
        auto* c = static_cast<GlibComplaints*>(self);
        std::lock_guard g(c->mu_);
        c->seen_.push_back(domain + ": " + message);
      }
    }
    return g_log_writer_default(level, fields, n, self);
  }

  std::mutex mu_;
  std::vector<std::string> seen_;
};
[[maybe_unused]] testing::Environment* const kGlibComplaints = testing::AddGlobalTestEnvironment(new GlibComplaints);

// The console peer as a child process speaking JSON lines.
class Console {
 public:
  explicit Console(const char* mode = "run") {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string w = std::to_string(kWidth), h = std::to_string(kHeight);
    std::string script = BM_CONSOLE_PEER;
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), w.data(), h.data(), const_cast<char*>(mode),
                    nullptr};
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Console() {
    close(toChild_);
    // The peer ends by itself once its input closes; a stuck one is stopped.
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        close(fromChild_);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(fromChild_);
  }

  void Send(const json& j) {
    std::lock_guard g(writeMu_);
    std::string line = j.dump() + "\n";
    ASSERT_EQ(write(toChild_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next message, or nullopt after the time-out or at the end of the output.
  std::optional<json> Read(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fromChild_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = read(fromChild_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::mutex writeMu_;
  std::string buf_;
};

// VP8 frames of a moving picture from libvpx.
class Vp8Source {
 public:
  Vp8Source() {
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
    cfg.g_w = kWidth;
    cfg.g_h = kHeight;
    cfg.g_timebase = {1, 30};
    cfg.rc_target_bitrate = 800;
    cfg.rc_end_usage = VPX_CBR;
    cfg.g_lag_in_frames = 0;
    cfg.kf_max_dist = 100000;  // key frames only when asked for
    EXPECT_EQ(vpx_codec_enc_init(&codec_, vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
    vpx_img_alloc(&img_, VPX_IMG_FMT_I420, kWidth, kHeight, 1);
  }
  ~Vp8Source() {
    vpx_img_free(&img_);
    vpx_codec_destroy(&codec_);
  }
  std::vector<uint8_t> Next(bool key) {
    for (int y = 0; y < kHeight; y++) {
      for (int x = 0; x < kWidth; x++) img_.planes[0][y * img_.stride[0] + x] = static_cast<uint8_t>(x + y + n_ * 3);
    }
    for (int p = 1; p <= 2; p++) {
      for (int y = 0; y < kHeight / 2; y++) memset(img_.planes[p] + y * img_.stride[p], 128 + p * 10, kWidth / 2);
    }
    EXPECT_EQ(vpx_codec_encode(&codec_, &img_, n_++, 1, key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME), VPX_CODEC_OK);
    std::vector<uint8_t> out;
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec_, &it)) {
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
        auto* d = static_cast<const uint8_t*>(pkt->data.frame.buf);
        out.insert(out.end(), d, d + pkt->data.frame.sz);
      }
    }
    return out;
  }

 private:
  vpx_codec_ctx_t codec_{};
  vpx_image_t img_{};
  int64_t n_ = 0;
};

// Counts what goes out on the track.
struct CountingTrack : VideoTrack {
  explicit CountingTrack(std::shared_ptr<VideoTrack> t) : inner(std::move(t)) {}
  base::Status WriteRTP(std::span<const uint8_t> p) override {
    size_t m = maxSize.load();
    while (p.size() > m && !maxSize.compare_exchange_weak(m, p.size())) {
    }
    packets++;
    return inner->WriteRTP(p);
  }
  std::shared_ptr<VideoTrack> inner;
  std::atomic<size_t> maxSize = 0;
  std::atomic<int> packets = 0;
};

std::string Sha256Fingerprint(std::span<const uint8_t> der) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), md);
  std::string s;
  for (uint8_t b : md) {
    if (!s.empty()) s += ':';
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", b);
    s += hex;
  }
  return s;
}

std::string SdpValue(const std::string& sdp, const std::string& prefix) {
  auto p = sdp.find(prefix);
  if (p == std::string::npos) return "";
  p += prefix.size();
  return sdp.substr(p, sdp.find_first_of("\r\n", p) - p);
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// One session: the console's offer, our answer, trickled candidates, and what the callbacks saw.
struct Session {
  explicit Session(const char* mode = "run") : console(mode) {}
  RtcEventQueue queue;  // outlives pc: declared first, destroyed last
  Console console;
  std::shared_ptr<PeerConnection> pc;
  std::string offer, answer;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerState> states;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<json> channelInfo;
  std::atomic<int> keyRequests = 0;
  std::atomic<bool> wantKey = false;
  int lowEvents = 0;
  std::function<void(const std::shared_ptr<DataChannel>&)> onChannel;
  std::function<void(PeerState)> onState;
  PeerConfig cfg;
  std::vector<std::string> localCandidates;

  void Start() {
    auto o = console.Read(120s);  // a loaded machine takes long to start the console
    ASSERT_TRUE(o) << "no offer from the console";
    ASSERT_EQ((*o)["type"], "offer");
    offer = (*o)["sdp"];

    cfg.localAddresses = {"127.0.0.1"};
    PeerConnection::Callbacks cb;
    cb.onLocalCandidate = [this](const IceCandidateInit& c) {
      EXPECT_TRUE(queue.OnQueueThread());
      {
        std::lock_guard g(mu);
        localCandidates.push_back(c.candidate);
        cv.notify_all();
      }
      console.Send({{"type", "candidate"}, {"candidate", c.candidate}, {"sdpMid", c.sdpMid},
                    {"sdpMLineIndex", c.sdpMLineIndex}});
    };
    cb.onConnectionState = [this](PeerState s) {
      EXPECT_TRUE(queue.OnQueueThread());
      if (onState) onState(s);
      std::lock_guard g(mu);
      states.push_back(s);
      cv.notify_all();
    };
    cb.onDataChannel = [this](std::shared_ptr<DataChannel> ch) {
      EXPECT_TRUE(queue.OnQueueThread());
      json info = {{"label", ch->Label()}, {"ordered", ch->Ordered()}};
      info["maxRetransmits"] = ch->MaxRetransmits() ? json(*ch->MaxRetransmits()) : json(nullptr);
      info["maxPacketLifetime"] = ch->MaxPacketLifetime() ? json(*ch->MaxPacketLifetime()) : json(nullptr);
      {
        std::lock_guard g(mu);
        channels.push_back(ch);
        channelInfo.push_back(info);
      }
      if (onChannel) onChannel(ch);
    };
    cb.onKeyFrameRequest = [this] {
      keyRequests++;
      wantKey = true;
    };
    auto factory = NewGstPeerFactory();
    auto p = factory->NewPeerConnection(cfg, cb, queue);
    ASSERT_TRUE(p) << p.error().Text();
    pc = *p;
    auto st = pc->SetRemoteOffer(offer, kNoNegotiationDeadline);
    ASSERT_TRUE(st) << st.error().Text() << "\n" << offer;
    auto a = pc->CreateAnswer(kNoNegotiationDeadline);
    ASSERT_TRUE(a) << a.error().Text();
    answer = *a;
    console.Send({{"type", "answer"}, {"sdp", answer}});
  }

  bool WaitState(PeerState s, std::chrono::seconds timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }

  // The states reported from the first connected one on.
  std::vector<PeerState> SinceConnected() {
    std::lock_guard g(mu);
    return {std::find(states.begin(), states.end(), PeerState::Connected), states.end()};
  }

  // Waits until n states have been reported from the first connected one on.
  bool WaitSinceConnected(size_t n, std::chrono::seconds timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] {
      return static_cast<size_t>(states.end() - std::find(states.begin(), states.end(), PeerState::Connected)) >= n;
    });
  }

  ~Session() {
    if (pc) pc->Close();
  }
};

// Sends 30 frames a second through a paced track until stopped; key frames when asked for.
std::jthread StartVideo(Session& s, std::shared_ptr<VideoTrack> out) {
  return std::jthread([&s, out](std::stop_token st) {
    pacedTrack track(out);
    track.SetRate(800);
    Vp8Source src;
    auto next = std::chrono::steady_clock::now();
    bool first = true;
    while (!st.stop_requested()) {
      bool key = first || s.wantKey.exchange(false);
      first = false;
      auto frame = src.Next(key);
      if (!frame.empty()) {
        EXPECT_TRUE(track.WriteSample(frame, 33333333ns));
      }
      next += 33333333ns;
      std::this_thread::sleep_until(next);
    }
  });
}

// The console's next message of the given type.
std::optional<json> Next(Session& s, const char* type, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto m = s.console.Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!m) break;
    if ((*m)["type"] == type) return m;
  }
  return std::nullopt;
}

TEST(WebRTCLoopback, ConsoleDecodesVideoAndTalksOnDataChannels) {
  Session s;
  // The control channel echoes; "bulk" starts a transfer that waits for the buffered amount to drop.
  struct Bulk {
    std::shared_ptr<DataChannel> ch;
    int sent = 0;
    bool done = false;
  };
  auto bulk = std::make_shared<Bulk>();
  constexpr int kBulkMessages = 48;
  auto pump = [&s, bulk] {
    std::vector<uint8_t> chunk(kMaxDataMessage, 0x5A);
    while (bulk->sent < kBulkMessages && bulk->ch->BufferedAmount() < 512 * 1024) {
      ASSERT_TRUE(bulk->ch->Send(chunk));
      bulk->sent++;
    }
    if (bulk->sent == kBulkMessages && !bulk->done) {
      bulk->done = true;
      ASSERT_TRUE(bulk->ch->SendText("bulk-done"));
    }
  };
  s.onChannel = [&s, bulk, pump](const std::shared_ptr<DataChannel>& ch) {
    if (ch->Label() == "chat") {
      ch->Close();  // a channel with a retransmit limit is refused
      return;
    }
    std::weak_ptr<DataChannel> w = ch;
    DataChannel::Handlers h;
    h.onMessage = [w, bulk, pump](const DataMessage& m) {
      auto ch = w.lock();
      if (!ch) return;
      if (m.text && m.data == "bulk") {
        bulk->ch = ch;
        ch->SetBufferedAmountLowThreshold(128 * 1024);
        pump();
      } else if (m.text) {
        EXPECT_TRUE(ch->SendText(m.data));
      } else {
        EXPECT_TRUE(ch->Send(std::span(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size())));
      }
    };
    h.onBufferedAmountLow = [&s, bulk, pump] {
      if (!bulk->ch || bulk->done) return;  // also fires once right after the channel opened
      s.lowEvents++;
      pump();
    };
    ch->SetHandlers(h);
  };
  ASSERT_NO_FATAL_FAILURE(s.Start());
  ASSERT_TRUE(s.WaitState(PeerState::Connected, 20s)) << "not connected";

  auto counting = std::make_shared<CountingTrack>(s.pc->Video());
  std::jthread sender = StartVideo(s, counting);

  auto cert = s.pc->RemoteCertificate();
  ASSERT_TRUE(cert) << cert.error().Text();
  EXPECT_EQ(Sha256Fingerprint(*cert), SdpValue(s.offer, "a=fingerprint:sha-256 "));

  auto stats = s.pc->Stats();
  ASSERT_TRUE(stats) << stats.error().Text();
  EXPECT_EQ(describePath(*stats), "hier host, andere kant host");

  // The console bounds each of its own waits (its bulk wait lasts while the host's data still reaches it);
  // this only bounds a console that hangs.
  std::optional<json> result = Next(s, "result", 540s);
  sender.request_stop();
  sender.join();
  ASSERT_TRUE(result) << "no result from the console";
  const json& r = *result;
  SCOPED_TRACE(r.dump());
  // Where the transfer stood, read on the queue that runs it: a pump that stopped with little buffered
  // lost a low-water report; one with much buffered waited for the console.
  std::promise<std::string> where;
  s.queue.Post([&where, bulk, &s] {
    where.set_value("bulk: " + std::to_string(bulk->sent) + " of " + std::to_string(kBulkMessages) +
                    " messages sent, " + std::to_string(s.lowEvents) + " low-water reports, " +
                    (bulk->ch ? std::to_string(bulk->ch->BufferedAmount()) : std::string("no")) +
                    " bytes buffered");
  });
  SCOPED_TRACE(where.get_future().get());
  EXPECT_FALSE(r.contains("error"));
  EXPECT_GE(r["frames_right_size"].get<int>(), 45);
  EXPECT_EQ(r["frames"], r["frames_right_size"]);
  EXPECT_GE(s.keyRequests.load(), 1);
  EXPECT_TRUE(r.contains("key_frame_after_pli"));
  EXPECT_LE(r["max_rtp_packet"].get<int>(), 1200);
  EXPECT_LE(counting->maxSize.load(), 1200u);
  // Frame steps of 33,333,333 ns frames, as received.
  EXPECT_EQ(r["frame_steps"], json::array({2999, 3000}));
  EXPECT_EQ(r["echo_text"], "ping");
  EXPECT_EQ(r["echo_binary"], "000102ff");
  EXPECT_EQ(r["bulk_bytes"], kBulkMessages * static_cast<int>(kMaxDataMessage));
  EXPECT_TRUE(r.value("chat_closed", false));
  {
    std::lock_guard g(s.mu);
    EXPECT_GE(s.lowEvents, 1) << "the transfer never waited for the buffer to drain";
    ASSERT_EQ(s.channelInfo.size(), 2u);
    for (const auto& c : s.channelInfo) {
      if (c["label"] == "control") {
        EXPECT_EQ(c, json({{"label", "control"}, {"ordered", true}, {"maxRetransmits", nullptr},
                           {"maxPacketLifetime", nullptr}}));
      } else {
        EXPECT_EQ(c, json({{"label", "chat"}, {"ordered", true}, {"maxRetransmits", 0},
                           {"maxPacketLifetime", nullptr}}));
      }
    }
  }
  // The answer: sendonly, we are the DTLS client, feedback and retransmission for VP8.
  for (const char* line : {"a=sendonly", "a=setup:active", "nack pli", "ccm fir", "rtx/90000"}) {
    EXPECT_NE(s.answer.find(line), std::string::npos) << line << "\n" << s.answer;
  }
  // The answer names our track and stream.
  EXPECT_NE(s.answer.find("a=msid:brindlemark screen"), std::string::npos) << s.answer;
  EXPECT_EQ(s.answer.find("webrtctransceiver"), std::string::npos) << s.answer;

  // The console kept talking throughout.
  EXPECT_EQ(s.SinceConnected(), std::vector<PeerState>{PeerState::Connected});

  // The console closes: the connection reports closed.
  s.console.Send({{"type", "bye"}});
  EXPECT_TRUE(s.WaitState(PeerState::Closed, 20s));
}

// Every text message comes back (the console's status request checks the round trip).
void EchoText(const std::shared_ptr<DataChannel>& ch) {
  std::weak_ptr<DataChannel> w = ch;
  DataChannel::Handlers h;
  h.onMessage = [w](const DataMessage& m) {
    if (auto ch = w.lock(); ch && m.text) {
      EXPECT_TRUE(ch->SendText(m.data));
    }
  };
  ch->SetHandlers(h);
}

json Status(Session& s) {
  s.console.Send({{"type", "status"}});
  while (auto m = s.console.Read(60s)) {
    if ((*m)["type"] == "status") return *m;
  }
  ADD_FAILURE() << "no status from the console";
  return json::object();
}

// Asks for status until the console has decoded at least n frames (or a minute passed: the wait
// only bounds a hang, as a loaded machine can stall the console's decoder for seconds).
json WaitFrames(Session& s, int n) {
  json st = json::object();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    st = Status(s);
    if (st.value("frames", 0) >= n || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  return st;
}

std::string NextVersion(const std::string& sdp, int add) {
  // o=<user> <session id> <version> ...
  auto o = sdp.find("o=");
  auto a = sdp.find(' ', o);
  auto b = sdp.find(' ', a + 1);
  auto c = sdp.find(' ', b + 1);
  auto v = std::stoull(sdp.substr(b + 1, c - b - 1));
  return sdp.substr(0, b + 1) + std::to_string(v + add) + sdp.substr(c);
}

TEST(WebRTCLoopback, RenegotiationKeepsTheSessionButIceRestartIsNotPossible) {
  Session s("hold");
  s.onChannel = EchoText;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  ASSERT_TRUE(s.WaitState(PeerState::Connected, 20s));
  std::jthread sender = StartVideo(s, s.pc->Video());
  json st = WaitFrames(s, 10);
  ASSERT_GE(st.value("frames", 0), 10);

  // The same offer again (a renegotiation without changes) is answered and the session goes on.
  ASSERT_TRUE(s.pc->SetRemoteOffer(NextVersion(s.offer, 1), kNoNegotiationDeadline));
  auto again = s.pc->CreateAnswer(kNoNegotiationDeadline);
  ASSERT_TRUE(again) << again.error().Text();
  const std::string ufrag = SdpValue(s.answer, "a=ice-ufrag:");
  EXPECT_EQ(SdpValue(*again, "a=ice-ufrag:"), ufrag);
  json st2 = WaitFrames(s, st["frames"].get<int>() + 10);
  EXPECT_GE(st2.value("frames", 0), st["frames"].get<int>() + 10);
  EXPECT_TRUE(st2.value("echo", false));

  // An ICE restart from the console (new ufrag and password) cannot be answered as one: webrtcbin
  // answers with its old credentials, so the console's restart would never complete.
  std::string restart = NextVersion(s.offer, 2);
  restart = ReplaceAll(restart, SdpValue(s.offer, "a=ice-ufrag:"), "rst1");
  restart = ReplaceAll(restart, SdpValue(s.offer, "a=ice-pwd:"), "restartrestartrestart1");
  auto applied = s.pc->SetRemoteOffer(restart, kNoNegotiationDeadline);
  std::string restartAnswer;
  if (applied) {
    auto r = s.pc->CreateAnswer(kNoNegotiationDeadline);
    if (r) restartAnswer = *r;
  }
  std::cerr << "ICE restart: offer " << (applied ? "applied" : "refused: " + applied.error().Text())
            << "; answer ufrag " << SdpValue(restartAnswer, "a=ice-ufrag:") << " (was " << ufrag << ")\n";
  EXPECT_TRUE(!applied || restartAnswer.empty() || SdpValue(restartAnswer, "a=ice-ufrag:") == ufrag)
      << "webrtcbin restarted ICE as the answerer: the layer can now support it";
  // The old ICE session simply goes on.
  EXPECT_GE(WaitFrames(s, st2["frames"].get<int>() + 10).value("frames", 0), st2["frames"].get<int>() + 10);
  sender.request_stop();
  sender.join();

  // A closed connection refuses further work instead of waiting for the library.
  s.pc->Close();
  EXPECT_FALSE(s.pc->SetRemoteOffer(NextVersion(s.offer, 3), kNoNegotiationDeadline));
  EXPECT_FALSE(s.pc->CreateAnswer(kNoNegotiationDeadline));
  EXPECT_FALSE(s.pc->Stats());
  EXPECT_FALSE(s.pc->RemoteCertificate());
  EXPECT_TRUE(s.pc->Video()->WriteRTP(std::vector<uint8_t>(20, 0x80)));  // dropped
}

TEST(WebRTCLoopback, BufferedAmountCountsWhatTheConsoleLeavesUnread) {
  Session s("hold");
  std::atomic<int> low = 0;
  s.onChannel = [&low](const std::shared_ptr<DataChannel>& ch) {
    DataChannel::Handlers h;
    h.onBufferedAmountLow = [&low] { low++; };
    ch->SetHandlers(h);
  };
  ASSERT_NO_FATAL_FAILURE(s.Start());
  ASSERT_TRUE(s.WaitState(PeerState::Connected, 20s)) << "not connected";
  std::shared_ptr<DataChannel> control;
  for (int i = 0; i < 500 && !(control && control->IsOpen()); i++) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard g(s.mu);
    for (auto& c : s.channels) {
      if (c->Label() == "control") control = c;
    }
  }
  ASSERT_TRUE(control && control->IsOpen());
  s.console.Send({{"type", "stop-reading"}});
  ASSERT_TRUE(Next(s, "stopped", 10s));
  // One message first, so that the console's acknowledgement tells the host of its small window.
  const std::string text(1000, 'x');
  ASSERT_TRUE(control->SendText(text));
  auto counted = [&s] {
    s.console.Send({{"type", "count"}});
    auto m = Next(s, "count", 10s);
    return m ? (*m)["n"].get<int>() : -1;
  };
  for (int i = 0; i < 100 && counted() < 1; i++) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);

  // 300 kB to a console whose receive window takes 16 kB: the rest stays on the host, below webrtcbin,
  // and still counts.
  control->SetBufferedAmountLowThreshold(1024);
  constexpr int kMessages = 300;
  for (int i = 1; i < kMessages; i++) ASSERT_TRUE(control->SendText(text));
  std::this_thread::sleep_for(1s);
  EXPECT_GE(control->BufferedAmount(), uint64_t(kMessages) * text.size() - 64 * 1024);
  const int lowBefore = low.load();  // the first messages may have left at once

  // Once the console reads again it all leaves: the amount falls to nothing, and the fall is reported.
  s.console.Send({{"type", "read-again"}});
  int got = 0;
  for (int i = 0; i < 600 && got < kMessages; i++) {  // the host's retransmission timer may have backed off
    got = counted();
    ASSERT_GE(got, 0) << "no count from the console";
    if (got < kMessages) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got, kMessages);
  for (int i = 0; i < 600 && (control->BufferedAmount() > 0 || low.load() == lowBefore); i++) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(control->BufferedAmount(), 0u);
  EXPECT_EQ(low.load(), lowBefore + 1);
}

// A console that falls silent is reported disconnected after the silence limit, though the ICE library
// still calls it connected, and connected again once it speaks; the video goes on. A console that
// receives video keeps the connection alive by itself. Nothing is reported after Close.
TEST(WebRTCLoopback, SilentConsoleIsDisconnectedUntilHeardAgain) {
  constexpr auto kSilence = 2s;
  Session s("hold");
  s.cfg.silence = kSilence;
  s.onChannel = EchoText;
  std::atomic<bool> closed = false;
  s.onState = [&closed](PeerState st) { EXPECT_FALSE(closed) << "reported after Close: " << PeerStateName(st); };
  ASSERT_NO_FATAL_FAILURE(s.Start());
  ASSERT_TRUE(s.WaitState(PeerState::Connected, 20s));
  std::jthread sender = StartVideo(s, s.pc->Video());
  json st = WaitFrames(s, 10);
  ASSERT_GE(st.value("frames", 0), 10);
  std::this_thread::sleep_for(kSilence + 1s);
  EXPECT_EQ(s.SinceConnected(), std::vector<PeerState>{PeerState::Connected});

  auto muted = std::chrono::steady_clock::now();
  s.console.Send({{"type", "mute"}});
  ASSERT_TRUE(s.WaitState(PeerState::Disconnected, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - muted, kSilence + 2s);
  s.console.Send({{"type", "unmute"}});
  ASSERT_TRUE(s.WaitSinceConnected(3, 10s));
  EXPECT_EQ(s.SinceConnected(),
            (std::vector<PeerState>{PeerState::Connected, PeerState::Disconnected, PeerState::Connected}));
  EXPECT_GE(WaitFrames(s, st["frames"].get<int>() + 10).value("frames", 0), st["frames"].get<int>() + 10);
  sender.request_stop();
  sender.join();

  s.console.Send({{"type", "mute"}});
  s.pc->Close();
  closed = true;
  std::this_thread::sleep_for(kSilence + 500ms);
}

int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// Whether a STUN server answers a binding request on 127.0.0.1:port within the given time.
bool StunAnswers(int port, std::chrono::milliseconds within) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 8; i < 20; ++i) req[i] = static_cast<unsigned char>(i * 37);
  sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  unsigned char resp[512];
  bool ok = poll(&p, 1, static_cast<int>(within.count())) == 1 && recv(fd, resp, sizeof resp, 0) >= 20 &&
            resp[0] == 0x01 && resp[1] == 0x01 && std::memcmp(resp + 8, req + 8, 12) == 0;
  close(fd);
  return ok;
}

// A TURN server on loopback with one user, its files in a directory of its own. The port is chosen before
// the server binds it, so another process on the machine may take it first: the server is known to be up
// only once it answers on the port, and is started again on another port when it does not.
class TurnServer {
 public:
  TurnServer(const std::string& user, const std::string& pass) {
    char tmpl[] = "/tmp/bm-turn-XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
      int p = FreeUdpPort();
      Spawn(p, user, pass);
      auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until && waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (StunAnswers(p, 200ms)) {
          port = p;
          break;
        }
      }
      if (port == 0) Stop();
    }
    EXPECT_NE(port, 0) << "the TURN server did not answer\n" << Log();
  }
  ~TurnServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  // The server's own log, for a failure's message.
  std::string Log() const {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().filename().string().find("log") == std::string::npos) continue;
      std::ifstream in(e.path());
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  int port = 0;

 private:
  void Spawn(int p, const std::string& user, const std::string& pass) {
    std::vector<std::string> args = {"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(p), "--user=" + user + ":" + pass,
                                     "--realm=test", "--lt-cred-mech", "--no-tls", "--no-dtls", "--no-cli",
                                     "--allow-loopback-peers", "--pidfile=" + dir_ + "/pid",
                                     "--userdb=" + dir_ + "/db", "--log-file=" + dir_ + "/log", "--simple-log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(WebRTCLoopback, IceAgentStaysOnTheMachineAndUsesTheRelay) {
  // A password that needs percent-encoding on its way to the ICE library.
  TurnServer turn("operator", "geheim wachtwoord/:@!");
  ASSERT_NE(turn.port, 0);
  Session s("hold");
  s.cfg.iceServers = {{{"turn:127.0.0.1:" + std::to_string(turn.port) + "?transport=udp"}, "operator",
                       "geheim wachtwoord/:@!"}};
  ASSERT_NO_FATAL_FAILURE(s.Start());

  auto ice = gstrtc::InspectIceAgent(*s.pc);
  ASSERT_TRUE(ice) << ice.error().Text();
  EXPECT_FALSE(ice->upnp);
  EXPECT_TRUE(ice->keepaliveConncheck);
  EXPECT_FALSE(ice->iceTcp);

  std::unique_lock lk(s.mu);
  EXPECT_TRUE(s.cv.wait_for(lk, 15s, [&] {
    return std::any_of(s.localCandidates.begin(), s.localCandidates.end(),
                       [](const std::string& c) { return c.find(" typ relay") != std::string::npos; });
  })) << "no relay candidate; the TURN server's log:\n" << turn.Log();
  for (const auto& c : s.localCandidates) {
    EXPECT_TRUE(gstrtc::UsableCandidate(c)) << c;
    EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
  }
  lk.unlock();
  EXPECT_TRUE(s.WaitState(PeerState::Connected, 20s));
}

}  // namespace
}  // namespace agent
