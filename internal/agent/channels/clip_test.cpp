/*
 * Tests clipSession end to end against a fake clipboard, a fake data channel, a log writer and a
 * fake clock. TestClipboard plays both the clipboard and its gate, keeping a sequence number, the
 * current item, injectable read and write errors and a log of writes, all under one mutex because
 * the session's task calls it from another thread. Fixture builds a session for each test. Its
 * Tick steps the session's polling task exactly one wait at a time, so tests can count polls.
 * Outgoing cases check copies, chunking, size refusals, back-pressure and id wrap-around. Incoming
 * cases feed raw messages and compare the replies and the clipboard writes.
 */
#include "internal/agent/channels/clip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/agent/channels/clip_sanitize.h"
#include "internal/agent/testing/webrtc_fake.h"
#include "internal/protocol/json.h"

namespace agent {
namespace {

using testing::FakeDataChannel;
using namespace std::chrono_literals;

// A clipboard with a gate, whose reads can fail.
class TestClipboard final : public Clipboard, public ClipGate {
 public:
  // The tests rely only on changes to this value; it rises on every Put and on every successful
  // Write.
  uint32_t Seq() override {
    std::lock_guard g(mu_);
    return seq_;
  }
  // Every call is counted, including failing ones. This lets tests assert that the session never
  // read at all, while the gate is closed or after its own write.
  base::Result<std::optional<ClipData>> Read() override {
    std::lock_guard g(mu_);
    reads_++;
    if (readErr_) return base::Fail(*readErr_);
    return item_;
  }
  // A refused write records nothing and leaves the sequence alone. A successful one becomes the
  // current item and bumps the sequence just as a local copy would. That lets a test check that
  // the session does not treat its own write as something new to send.
  base::Status Write(const ClipData& item) override {
    std::lock_guard g(mu_);
    if (writeErr_) return base::Fail(*writeErr_);
    written_.push_back(item);
    item_ = item;
    seq_++;
    return {};
  }
  // Atomic because tests flip open from the test thread while the session's task reads it.
  bool ClipAllowed() override { return open.load(); }

  // The local user copies something (or something that cannot be read).
  void Put(std::optional<ClipData> item, std::optional<base::Error> err = std::nullopt) {
    std::lock_guard g(mu_);
    item_ = std::move(item);
    readErr_ = std::move(err);
    seq_++;
  }
  void FailWrites(base::Error e) {
    std::lock_guard g(mu_);
    writeErr_ = std::move(e);
  }
  std::vector<ClipData> Written() {
    std::lock_guard g(mu_);
    return written_;
  }
  int Reads() {
    std::lock_guard g(mu_);
    return reads_;
  }

  std::atomic<bool> open{true};

 private:
  std::mutex mu_;
  uint32_t seq_ = 7;
  int reads_ = 0;
  std::optional<ClipData> item_;
  std::optional<base::Error> readErr_, writeErr_;
  std::vector<ClipData> written_;
};

// Collects everything the session logs so tests can compare whole lines.
class LinesWriter final : public Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard g(mu_);
    text_ += text;
  }
  std::string Text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

ClipData Text(std::string_view s) { return {std::string(kMimeText), {s.begin(), s.end()}, std::nullopt}; }

// Dereferences the encoder's result, so a message that fails to encode ends the test run.
std::string Msg(protocol::ClipMsg m) { return *protocol::EncodeJSON(m); }

// Waits (in real time, generously) until cond holds.
bool Eventually(const std::function<bool()>& cond) {
  // Polls every millisecond for up to 20 s. The final check after the loop still counts a
  // condition that became true right at the deadline.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// s is declared last, so it is destroyed first, before the clock, stop source, channel and
// clipboard it was given.
struct Fixture {
  std::shared_ptr<TestClipboard> cb = std::make_shared<TestClipboard>();
  std::shared_ptr<FakeDataChannel> tx = std::make_shared<FakeDataChannel>("clip");
  std::shared_ptr<LinesWriter> out = std::make_shared<LinesWriter>();
  base::FakeClock clock;
  std::stop_source end;
  std::unique_ptr<clipSession> s;

  Fixture() { s = std::make_unique<clipSession>(cb, tx, out, end.get_token(), clock); }

  // Lets the task's wait run out once it waits, and waits until the task waits again.
  void Tick(base::Duration d = 300ms) {
    ASSERT_TRUE(Eventually([&] { return clock.Waiters() > 0; }));
    const uint64_t w = s->waits();
    clock.Advance(d);
    ASSERT_TRUE(Eventually([&] { return s->waits() > w && clock.Waiters() > 0; }));
  }
  std::vector<DataMessage> Sent() { return tx->Sent(); }
  std::vector<std::string> Texts() {
    std::vector<std::string> t;
    for (auto& m : tx->Sent()) {
      if (m.text) t.push_back(m.data);
    }
    return t;
  }
  // Sends the whole item as one binary chunk, so it fits only items no larger than kClipChunk.
  void Incoming(const ClipData& item, int64_t id) {
    s->handleText(Msg({.k = "begin", .id = id, .mime = item.Mime, .size = static_cast<int64_t>(item.Data.size())}));
    s->handleBinary(item.Data);
    s->handleText(Msg({.k = "end", .id = id}));
  }
};

TEST(ClipSession, SendsWhatIsCopiedDuringTheSessionOnly) {
  Fixture f;
  f.cb->Put(Text("van voor de sessie"));
  // The session is rebuilt after the Put, so the copy made before it started is never read or
  // sent.
  f.s = std::make_unique<clipSession>(f.cb, f.tx, f.out, f.end.get_token(), f.clock);
  f.s->start();
  f.Tick();
  ASSERT_TRUE(Eventually([&] { return f.cb->Reads() == 0 && f.clock.Waiters() > 0; }));
  EXPECT_TRUE(f.Sent().empty());

  // Three chunks: two whole ones and the rest.
  std::string big(2 * kClipChunk + 100, 'x');
  f.cb->Put(Text(big));
  f.Tick();
  ASSERT_TRUE(Eventually([&] { return f.Sent().size() == 5; }));
  auto sent = f.Sent();
  EXPECT_EQ(sent[0].data, Msg({.k = "begin", .id = 1, .mime = "text/plain", .size = int64_t(big.size())}));
  EXPECT_EQ(sent[1].data.size(), kClipChunk);
  EXPECT_EQ(sent[3].data.size(), 100u);
  EXPECT_FALSE(sent[2].text);
  EXPECT_EQ(sent[1].data + sent[2].data + sent[3].data, big);
  EXPECT_EQ(sent[4].data, Msg({.k = "end", .id = 1}));
  ASSERT_TRUE(Eventually([&] { return f.out->Text().find("[klembord] naar de operator: tekst, 32868 bytes\n") != std::string::npos; }));

  // The same clipboard is not sent twice; a new copy is, with the next id.
  f.Tick();
  f.cb->Put(Text("weer"));
  f.Tick();
  ASSERT_TRUE(Eventually([&] { return f.Sent().size() == 8; }));
  EXPECT_EQ(f.Sent()[5].data, Msg({.k = "begin", .id = 2, .mime = "text/plain", .size = 4}));
}

TEST(ClipSession, TooBigStaysOnThePC) {
  struct Case {
    std::string name;
    std::optional<ClipData> item;
    std::optional<base::Error> readErr;
    std::string mime, line;
  };
  // Three ways to be too big: an item read but over 1 MiB, a too-big read error without payload
  // (reported as text/plain), and one carrying a ClipTooBigMime payload that names the type.
  std::vector<Case> cases = {
      {"text over 1 MiB", Text(std::string(1'048'577, 'a')), std::nullopt, "text/plain",
       "[klembord] naar de operator: tekst te groot, niet verstuurd\n"},
      {"clipboard text over the read limit", std::nullopt, ErrClipTooBig, "text/plain",
       "[klembord] naar de operator: tekst te groot, niet verstuurd\n"},
      {"picture over the read limit", std::nullopt, ErrClipTooBig.WithPayload(ClipTooBigMime{"image/png"}),
       "image/png", "[klembord] naar de operator: afbeelding te groot, niet verstuurd\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.s->start();
    f.cb->Put(c.item, c.readErr);
    f.Tick();
    ASSERT_TRUE(Eventually([&] { return f.Sent().size() == 1; })) << c.name;
    EXPECT_EQ(f.Sent()[0].data, Msg({.k = "too_big", .mime = c.mime})) << c.name;
    EXPECT_EQ(f.out->Text(), c.line) << c.name;
    // The next item waits a second.
    f.cb->Put(Text("klein"));
    f.Tick();
    f.Tick();
    f.Tick();
    EXPECT_EQ(f.Sent().size(), 1u) << c.name;
    f.Tick();
    ASSERT_TRUE(Eventually([&] { return f.Sent().size() == 4; })) << c.name;
  }
}

TEST(ClipSession, WaitsForTheChannelAndGivesUpAfterThirtySeconds) {
  for (bool drains : {true, false}) {
    Fixture f;
    f.s->start();
    // Just under the limit: the poll goes ahead, the first chunk goes, the second waits.
    f.tx->Drain(kClipHighWater - 100);
    f.cb->Put(Text(std::string(kClipChunk + 5, 'q')));
    f.Tick();
    ASSERT_TRUE(Eventually([&] { return f.Sent().size() == 2 && f.clock.Waiters() > 0; }));
    f.Tick(20ms);
    f.Tick(20ms);
    EXPECT_EQ(f.Sent().size(), 2u);
    if (drains) {
      // Once drained, the next tick sends the remaining chunk and end.
      f.tx->Drain(0);
      f.Tick(20ms);
      ASSERT_TRUE(Eventually([&] { return f.Sent().size() == 4; }));
      EXPECT_EQ(f.Sent()[3].data, Msg({.k = "end", .id = 1}));
    } else {
      // A 30 s wait abandons item 1 without an end. The later copy takes id 2: two old messages
      // plus begin, chunk and end make five.
      f.Tick(30s);
      // Abandoned without "end"; polling carries on with the next copy.
      f.tx->Drain(0);
      f.Tick(1s);
      f.cb->Put(Text("daarna"));
      f.Tick();
      ASSERT_TRUE(Eventually([&] { return f.Sent().size() == 5; }));
      EXPECT_EQ(f.Sent()[2].data, Msg({.k = "begin", .id = 2, .mime = "text/plain", .size = 6}));
      for (auto& m : f.Sent()) EXPECT_NE(m.data, Msg({.k = "end", .id = 1}));
    }
  }
}

TEST(ClipSession, IdsWrapAfterTwoToTheThirty) {
  Fixture f;
  // Starting just below kClipMaxID gives kClipMaxID first and then wraps to 1, skipping 0.
  f.s->setLastOutID(kClipMaxID - 1);
  f.s->start();
  for (int64_t want : {kClipMaxID, int64_t{1}}) {
    f.cb->Put(Text("x"));
    f.Tick();
    ASSERT_TRUE(Eventually([&] { return !f.Texts().empty() && f.Texts().back().find("\"end\"") != std::string::npos; }));
    EXPECT_EQ(f.Texts()[f.Texts().size() - 2], Msg({.k = "begin", .id = want, .mime = "text/plain", .size = 1}));
  }
}

// The replies to a sequence of incoming messages, and what reached the clipboard.
TEST(ClipSession, Incoming) {
  const std::string png = "image/png";
  auto begin = [](int64_t id, std::string mime, int64_t size) { return Msg({.k = "begin", .id = id, .mime = mime, .size = size}); };
  auto end = [](int64_t id) { return Msg({.k = "end", .id = id}); };
  struct Step {
    bool text;
    std::string data;
  };
  auto T = [](std::string s) { return Step{true, std::move(s)}; };
  auto B = [](std::string s) { return Step{false, std::move(s)}; };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> written;  // texts put on the clipboard
    std::vector<std::string> replies;
  };
  // Transfers that break the protocol are dropped silently: a bad id, a wrong type, a size of 0 or
  // over the limit, a fifth begin within a second, too many or empty chunks, an oversized chunk or
  // control message, or bytes without a begin. A nack comes only for an ended item that is short
  // or fails SanitizeClip, and an ack only once the item is written. An end carrying another id is
  // ignored, and the right end still completes the item.
  std::vector<Case> cases = {
      {"an item", {T(begin(5, "text/plain", 3)), B("abc"), T(end(5))}, {"abc"}, {Msg({.k = "ack", .id = 5})}},
      {"in two chunks, lenient names", {T(R"({"K":"begin","ID":6,"mime":"text/plain","size":4,"x":1})"), B("ab"), B("cd"), T(end(6))},
       {"abcd"}, {Msg({.k = "ack", .id = 6})}},
      {"id 0 drops the open transfer", {T(begin(1, "text/plain", 2)), B("a"), T(begin(0, "text/plain", 2)), B("b"), T(end(1))}, {}, {}},
      {"id above 2^30", {T(begin(kClipMaxID + 1, "text/plain", 1)), B("a"), T(end(kClipMaxID + 1))}, {}, {}},
      {"id 2^30", {T(begin(kClipMaxID, "text/plain", 1)), B("a"), T(end(kClipMaxID))}, {"a"}, {Msg({.k = "ack", .id = kClipMaxID})}},
      {"another type", {T(begin(1, "text/plain", 2)), B("a"), T(begin(2, "text/html", 1)), B("b"), T(end(1)), T(end(2))}, {}, {}},
      {"size 0", {T(begin(1, "text/plain", 2)), T(begin(2, "text/plain", 0)), T(end(1))}, {}, {}},
      {"text over the limit", {T(begin(1, "text/plain", 1'048'577)), B("a"), T(end(1))}, {}, {}},
      {"picture over the limit", {T(begin(1, png, 4'193'281)), B("a"), T(end(1))}, {}, {}},
      {"fifth begin in a second",
       {T(begin(1, "text/plain", 1)), T(begin(2, "text/plain", 1)), T(begin(3, "text/plain", 1)), T(begin(4, "text/plain", 1)),
        B("a"), T(begin(5, "text/plain", 1)), B("b"), T(end(4)), T(end(5))},
       {}, {}},
      {"one byte too many", {T(begin(1, "text/plain", 2)), B("ab"), B("c"), T(end(1))}, {}, {}},
      {"empty chunk", {T(begin(1, "text/plain", 2)), B(""), B("ab"), T(end(1))}, {}, {}},
      {"chunk over 16 KiB", {T(begin(1, "text/plain", 20000)), B(std::string(kClipChunk + 1, 'a')), T(end(1))}, {}, {}},
      {"short end", {T(begin(3, "text/plain", 3)), B("ab"), T(end(3))}, {}, {Msg({.k = "nack", .id = 3})}},
      {"end of another id", {T(begin(3, "text/plain", 1)), B("a"), T(end(4)), T(end(3))}, {"a"}, {Msg({.k = "ack", .id = 3})}},
      {"bytes without begin", {B("a"), T(end(1))}, {}, {}},
      {"control message over 256 bytes", {T(R"({"k":"begin",)" + std::string(250, ' ') + R"("id":1,"mime":"text/plain","size":1})"), B("a"), T(end(1))}, {}, {}},
      {"console's ack and unknown k", {T(Msg({.k = "ack", .id = 1})), T(Msg({.k = "too_big", .mime = "text/plain"})), T(R"({"k":"zz"})")}, {}, {}},
      {"fails the check", {T(begin(8, "text/plain", 2)), B(std::string("\0\0", 2)), T(end(8))}, {}, {Msg({.k = "nack", .id = 8})}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& s : c.steps) {
      if (s.text) f.s->handleText(s.data);
      else f.s->handleBinary(std::span(reinterpret_cast<const uint8_t*>(s.data.data()), s.data.size()));
    }
    // Messages are handled before start, so the replies and writes come from the task. The two
    // ticks give it time to apply what is pending.
    f.s->start();
    f.Tick();
    f.Tick();
    ASSERT_TRUE(Eventually([&] { return f.Texts().size() >= c.replies.size(); })) << c.name;
    EXPECT_EQ(f.Texts(), c.replies) << c.name;
    std::vector<std::string> written;
    for (auto& w : f.cb->Written()) written.emplace_back(w.Data.begin(), w.Data.end());
    EXPECT_EQ(written, c.written) << c.name;
  }
}

TEST(ClipSession, NewestWaitingItemWinsAndWritesAreNotSentBack) {
  Fixture f;
  // Both items are waiting before start. Only the newer one is written and acked; the older gets
  // no reply.
  f.Incoming(Text("eerste"), 1);
  f.Incoming(Text("tweede"), 2);
  f.s->start();
  ASSERT_TRUE(Eventually([&] { return f.Texts().size() == 1; }));
  EXPECT_EQ(f.Texts()[0], Msg({.k = "ack", .id = 2}));
  ASSERT_EQ(f.cb->Written().size(), 1u);
  EXPECT_EQ(f.cb->Written()[0], Text("tweede"));
  EXPECT_EQ(f.out->Text(), "[klembord] van de operator: tekst, 6 bytes\n");
  // Polls after the write find nothing new.
  f.Tick();
  f.Tick();
  EXPECT_EQ(f.Texts().size(), 1u);
  EXPECT_EQ(f.cb->Reads(), 0);

  // A write the clipboard refuses.
  f.cb->FailWrites(base::Error("klembord niet te zetten"));
  f.Incoming(Text("derde"), 3);
  ASSERT_TRUE(Eventually([&] { return f.Texts().size() == 2; }));
  EXPECT_EQ(f.Texts()[1], Msg({.k = "nack", .id = 3}));
  EXPECT_NE(f.out->Text().find("[klembord] van de operator: tekst niet gezet (klembord niet te zetten)\n"), std::string::npos);
}

TEST(ClipSession, ClosedGate) {
  Fixture f;
  f.s->start();
  // With the gate closed the copy is never read and the incoming item is nacked without a write.
  f.cb->open = false;
  f.cb->Put(Text("geheim"));
  f.Tick();
  f.Incoming(Text("binnen"), 4);
  ASSERT_TRUE(Eventually([&] { return f.Texts().size() == 1; }));
  EXPECT_EQ(f.Texts()[0], Msg({.k = "nack", .id = 4}));
  EXPECT_TRUE(f.cb->Written().empty());
  EXPECT_EQ(f.cb->Reads(), 0);
  // What was copied while it was closed is not sent once it opens again.
  f.cb->open = true;
  f.Tick();
  f.Tick();
  EXPECT_EQ(f.Sent().size(), 1u);
}

TEST(ClipSession, EndsWithTheSession) {
  Fixture f;
  f.s->start();
  ASSERT_TRUE(Eventually([&] { return f.clock.Waiters() > 0; }));
  // The stop request releases the task's clock wait. The waiter count reaching 0 shows the task
  // has left, so destroying the session does not block.
  f.end.request_stop();
  ASSERT_TRUE(Eventually([&] { return f.clock.Waiters() == 0; }));
  f.s.reset();  // joins at once
}

}  // namespace
}  // namespace agent
