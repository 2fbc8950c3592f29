/*
 * Tests chatSession against a fake chat UI, a fake data channel and a fake clock. The tests cover
 * strict checks on incoming messages, a separate rate limit for each direction, the cleaning of
 * typed lines, and that the window opens and closes once. Each test gets a fresh, started session
 * from the fixture. Fake time moves only through Advance, so the tests decide when a rate window
 * ends.
 */
#include "internal/agent/channels/chat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/agent/testing/fake_platform.h"
#include "internal/agent/testing/webrtc_fake.h"

namespace agent {
namespace {

using testing::FakeDataChannel;
using ChatFake = testing::FakeUI<testing::FakeChatUI>;

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // end_ is the session's done token, so end_.request_stop() ends the outgoing thread.
    chat_ = std::make_unique<chatSession>(ui_, tx_, "Ans van Helpdesk", end_.get_token(), clock_);
    chat_->start();
  }

  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& m : tx_->Sent()) out.push_back(m.data);
    return out;
  }
  // Waits until the console has been sent n messages.
  void WaitSent(size_t n) {
    // Polls for up to 2000 × 5 ms, then asserts the exact count, so a surplus of sent messages
    // fails too.
    for (int i = 0; i < 2000 && tx_->Sent().size() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(tx_->Sent().size(), n);
  }

  std::shared_ptr<ChatFake> ui_ = std::make_shared<ChatFake>();
  std::shared_ptr<FakeDataChannel> tx_ = std::make_shared<FakeDataChannel>("chat");
  base::FakeClock clock_;
  std::stop_source end_;
  std::unique_ptr<chatSession> chat_;
};

TEST_F(ChatTest, IncomingMessagesAreCheckedStrictlyAndCleaned) {
  // The base message is 19 bytes, so fill holds 8173 spaces and the message totals 8192 bytes. The
  // next case adds one more space, making 8193 bytes, which the size check drops before decoding.
  const std::string fill(8192 - std::string(R"({"k":"msg","t":"x"})").size(), ' ');
  struct Case {
    std::string msg;
    std::string shown;  // empty: dropped
  } cases[] = {
      {R"({"k":"msg","t":"Hallo\r\nwereld"})", "Hallo\nwereld"},
      {R"({"k":"msg","t":"x"})" + fill, "x"},                // 8192 bytes
      {R"({"k":"msg","t":"x"})" + fill + " ", ""},           // 8193 bytes
      {R"({"k":"msg","t":"x","id":1})", ""},                 // an extra key
      {R"({"k":"msg","t":" \t \n "})", ""},                  // only blanks
      {R"({"k":"typing","t":"x"})", ""},                     // another kind
      {R"({"t":"x"})", ""},                                  // k missing
      {R"({"k":"msg","t":"x","t":"y"})", ""},                // a key twice
      {R"({"k":"msg","t":5})", ""},                          // wrong type
      {"\xff", ""},
  };
  for (const auto& c : cases) {
    ui_->ClearCalls();
    // Without this step the ten cases would share one window, and the sixth would be dropped by
    // the rate limit rather than by the check under test.
    clock_.Advance(std::chrono::seconds(1));  // each case in a window of its own
    chat_->handleText(c.msg);
    auto shown = ui_->CallsTo("ChatShow");
    if (c.shown.empty()) {
      EXPECT_TRUE(shown.empty()) << c.msg.substr(0, 60);
    } else {
      EXPECT_EQ(shown, std::vector<std::string>{"ChatShow " + c.shown}) << c.msg.substr(0, 60);
    }
  }
}

TEST_F(ChatTest, EachDirectionHasItsOwnLimitOfFivePerWindow) {
  // The clock does not move, so all six messages fall into one window.
  for (int i = 0; i < 6; i++) chat_->handleText(R"({"k":"msg","t":"in"})");
  EXPECT_EQ(ui_->CallsTo("ChatShow").size(), 5u);  // the sixth is dropped

  // The user's lines in the same window are not held back by the operator's.
  for (int i = 1; i <= 7; i++) ASSERT_TRUE(ui_->typed->TrySend("regel " + std::to_string(i)));
  WaitSent(5);
  // One second opens a new window in both directions.
  clock_.Advance(std::chrono::seconds(1));
  chat_->handleText(R"({"k":"msg","t":"in"})");
  ASSERT_TRUE(ui_->typed->TrySend("volgende"));
  WaitSent(6);  // lines 6 and 7 were dropped in order before this one
  auto sent = Sent();
  EXPECT_EQ(sent.front(), R"({"k":"msg","t":"regel 1"})");
  EXPECT_EQ(sent.back(), R"({"k":"msg","t":"volgende"})");
  EXPECT_EQ(ui_->CallsTo("ChatShow").size(), 6u);
}

TEST_F(ChatTest, TypedLinesAreCleanedBeforeSending) {
  ASSERT_TRUE(ui_->typed->TrySend("   "));  // nothing left: not sent, and costs no unit
  ASSERT_TRUE(ui_->typed->TrySend("een\r\ntwee\t\"drie\""));
  WaitSent(1);
  // CR LF becomes \n and the tab becomes a space; the quotes are escaped by the JSON encoding.
  EXPECT_EQ(Sent()[0], R"({"k":"msg","t":"een\ntwee \"drie\""})");
}

TEST_F(ChatTest, StartsOnceAndStopsAtTheSessionsEnd) {
  // A second start must not call ChatStart again.
  chat_->start();
  chat_->handleText(R"({"k":"msg","t":"a"})");
  EXPECT_EQ(ui_->CallsTo("ChatStart"), std::vector<std::string>{"ChatStart Ans van Helpdesk"});
  end_.request_stop();
  // ChatStop comes from the outgoing thread, so it is polled for instead of expected at once.
  for (int i = 0; i < 2000 && ui_->CallsTo("ChatStop").empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ui_->Calls(), (std::vector<std::string>{"ChatStart Ans van Helpdesk", "ChatShow a", "ChatStop"}));
  // Destroying the session joins the thread, and ChatStop must still have been called only once.
  chat_.reset();
  EXPECT_EQ(ui_->CallsTo("ChatStop").size(), 1u);
}

}  // namespace
}  // namespace agent
