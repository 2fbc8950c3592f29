#include "internal/agent/webrtc/webrtc_teardown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "internal/agent/testing/lines_writer.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// A teardown that passes its limit ends the process once, with one line that names the step it was in;
// one that finishes in time, on the same watch, ends nothing.
TEST(Teardown, TheWatchEndsTheProcessAtTheLimitAndSaysWhere) {
  ASSERT_TRUE(StartTeardownWatch());
  std::promise<void> ended;
  std::shared_future<void> endedSeen = ended.get_future().share();
  std::atomic<int> ends = 0;
  testing::SetTeardownExit([&] {
    if (++ends == 1) ended.set_value();
  });
  auto quick = std::make_shared<testing::LinesWriter>();
  {
    Teardown td(quick, 60s);
    td.Step("een snelle stap");
  }
  auto out = std::make_shared<testing::LinesWriter>();
  std::thread stuck([&] {
    Teardown td(out, 100ms);
    EXPECT_EQ(Teardown::Current(), &td);
    td.Step("de pijplijn naar NULL");
    // A wait of the library's that does not return until the watch has given up on it.
    endedSeen.wait_for(30s);
  });
  ASSERT_EQ(endedSeen.wait_for(30s), std::future_status::ready);
  stuck.join();
  EXPECT_EQ(Teardown::Current(), nullptr);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(quick->Text(), "");
  const auto text = out->Text();
  EXPECT_NE(text.find("[afsluiten] het afsluiten van de sessie hangt bij de pijplijn naar NULL ("), std::string::npos)
      << text;
  EXPECT_NE(text.find("de service stopt zich (code 5)"), std::string::npos) << text;
  testing::SetTeardownExit({});
}

}  // namespace
}  // namespace agent
