#include "internal/agent/webrtc/webrtc_teardown.h"

#include <gtest/gtest.h>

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
  int ends = 0;
  testing::SetTeardownExit([&] {
    if (++ends == 1) ended.set_value();
  });
  auto quick = std::make_shared<testing::LinesWriter>();
  {
    Teardown td(quick, 200ms);
    td.Step("een snelle stap");
  }
  auto out = std::make_shared<testing::LinesWriter>();
  std::thread stuck([&] {
    Teardown td(out, 100ms);
    EXPECT_EQ(Teardown::Current(), &td);
    td.Step("de pijplijn naar NULL");
    std::this_thread::sleep_for(1s);  // a wait of the library's that will not return in time
  });
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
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
