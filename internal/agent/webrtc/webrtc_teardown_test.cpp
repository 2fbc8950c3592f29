#include "internal/agent/webrtc/webrtc_teardown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "internal/agent/testing/lines_writer.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// The process's ends after a hung teardown while it lives, in place of the real one: counted, and the first
// one awaitable.
struct Ends {
  Ends() {
    testing::SetTeardownExit([this] {
      if (++count == 1) first.set_value();
    });
  }
  ~Ends() { testing::SetTeardownExit({}); }
  std::promise<void> first;
  std::shared_future<void> seen = first.get_future().share();
  std::atomic<int> count = 0;
};

// A teardown that passes its limit ends the process once, with one line that names the step it was in;
// one that finishes in time, on the same watch, ends nothing.
TEST(Teardown, TheWatchEndsTheProcessAtTheLimitAndSaysWhere) {
  ASSERT_TRUE(StartTeardownWatch());
  Ends ends;
  auto quick = std::make_shared<testing::LinesWriter>();
  {
    Teardown td(quick, 60s);
    td.Step("een snelle stap");
  }
  auto out = std::make_shared<testing::LinesWriter>();
  std::thread stuck([&] {
    Teardown td(out, 100ms);
    Teardown::Scope here(td);
    EXPECT_EQ(Teardown::Current(), &td);
    td.Step("de pijplijn naar NULL");
    // A wait of the library's that does not return until the watch has given up on it.
    ends.seen.wait_for(30s);
  });
  ASSERT_EQ(ends.seen.wait_for(30s), std::future_status::ready);
  stuck.join();
  EXPECT_EQ(Teardown::Current(), nullptr);
  EXPECT_EQ(ends.count, 1);
  EXPECT_EQ(quick->Text(), "");
  const auto text = out->Text();
  EXPECT_NE(text.find("[afsluiten] het afsluiten van de sessie hangt bij de pijplijn naar NULL ("), std::string::npos)
      << text;
  EXPECT_NE(text.find("de service stopt zich (code 5)"), std::string::npos) << text;
}

// Whether a teardown hung is decided once, by whichever comes first: the watch at the deadline or a wait that
// gives up. The other then says nothing more, and the teardown never counts as finished; one that finishes
// in time is never given up afterwards.
TEST(Teardown, TheWatchAndTheWaitsAgreeWhetherItHung) {
  ASSERT_TRUE(StartTeardownWatch());
  struct Case {
    std::string_view first;  // "watch", "wait" or "finish"
    std::string_view line;   // where the one line says it hung; empty: none
  };
  const Case cases[] = {
      {"watch", "hangt bij de stap van de wacht ("},
      {"wait", "hangt bij de wachtende stap ("},
      {"finish", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Ends ends;
    auto out = std::make_shared<testing::LinesWriter>();
    bool finished = false;
    {
      Teardown td(out, c.first == "watch" ? 100ms : 1s);
      Teardown::Scope here(td);
      td.Step("de stap van de wacht");
      if (c.first == "watch") {
        ASSERT_EQ(ends.seen.wait_for(30s), std::future_status::ready);
        td.Hung("een wacht die daarna opgeeft");
      } else if (c.first == "wait") {
        td.Hung("de wachtende stap");
      }
      finished = td.Finish();
      // Past the deadline: the watch has had its chance to give the teardown up again.
      std::this_thread::sleep_for(1500ms);
    }
    EXPECT_EQ(finished, c.line.empty());
    EXPECT_EQ(ends.count, c.line.empty() ? 0 : 1);
    const auto text = out->Text();
    if (c.line.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace agent
