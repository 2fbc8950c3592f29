#include "internal/agent/testing/fake_platform.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace agent {
namespace {

using namespace agent::testing;

// The agent finds capabilities by asking the object it was given; a fake must be found, or not, the
// same way a real platform is.
TEST(FakePlatform, CapabilitiesAreThePartsNamed) {
  std::shared_ptr<Platform> bare = std::make_shared<FakePlatform<>>();
  EXPECT_EQ(dynamic_cast<EncodedSource*>(bare.get()), nullptr);
  EXPECT_EQ(dynamic_cast<ClipboardPlatform*>(bare.get()), nullptr);
  EXPECT_EQ(dynamic_cast<UI*>(bare.get()), nullptr);

  auto full = std::make_shared<FullFakePlatform>();
  std::shared_ptr<Platform> p = full;
  EXPECT_NE(dynamic_cast<EncodedSource*>(p.get()), nullptr);
  EXPECT_NE(dynamic_cast<InputStatter*>(p.get()), nullptr);
  // Implemented but answering none: the feature is off all the same.
  auto* clip = dynamic_cast<ClipboardPlatform*>(p.get());
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->Clipboard(), nullptr);

  // A platform that is also its user interface, as the service's is.
  std::shared_ptr<Platform> both = std::make_shared<FakePlatform<FakeUICore, FakeChatUI>>();
  EXPECT_NE(dynamic_cast<UI*>(both.get()), nullptr);
  EXPECT_NE(dynamic_cast<ChatUI*>(both.get()), nullptr);
  EXPECT_EQ(dynamic_cast<FileNotifier*>(both.get()), nullptr);

  // One call list, in order, across the parts and the injector.
  p->Injector()->MouseMove(1, 2);
  full->StartVideo(0, 30, 1000);
  dynamic_cast<SASInjector&>(*p->Injector()).SecureAttention();
  EXPECT_EQ(full->Calls(), (std::vector<std::string>{"MouseMove 1 2", "StartVideo 0 30 1000", "SecureAttention"}));
}

TEST(FakePlatform, ConsentWithoutAnAnswerTimesOutOnItsClock) {
  FakePlatform<> p;
  base::FakeClock clock;
  p.clock = &clock;
  std::jthread advancer([&](std::stop_token st) {
    while (!st.stop_requested()) {
      clock.Advance(std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(p.Consent({}, "op", "org", std::chrono::seconds(180)), ConsentResult::TimedOut);
  p.consent = [](std::string_view) { return ConsentResult::Accepted; };
  EXPECT_EQ(p.Consent({}, "op", "org", std::chrono::seconds(180)), ConsentResult::Accepted);
}

}  // namespace
}  // namespace agent
