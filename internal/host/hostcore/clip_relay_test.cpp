#include "internal/host/hostcore/clip_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <png.h>

#include <cstring>

#include "internal/agent/channels/clip_sanitize.h"
#include "internal/agent/testing/fake_platform.h"

namespace hostcore {
namespace {

using namespace std::chrono_literals;

agent::ClipData Text(std::string_view s) { return {std::string(agent::kMimeText), {s.begin(), s.end()}, std::nullopt}; }

agent::ClipData Picture(int w, int h, uint8_t fill) {
  agent::Image img(w, h);
  std::fill(img.Pix.begin(), img.Pix.end(), fill);
  return {std::string(agent::kMimePNG), {}, img};
}

// A PNG file of any size, made without the clipboard check's limits.
std::vector<uint8_t> PNGFile(int w, int h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w, img.height = h, img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pix(static_cast<size_t>(w) * h * 4, 0x80);
  png_alloc_size_t n = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &n, 0, pix.data(), 0, nullptr));
  std::vector<uint8_t> out(n);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &n, 0, pix.data(), 0, nullptr));
  out.resize(n);
  return out;
}

// A relay on the fake clipboard and the fake clock, its loop on a thread of its own; Tick lets one
// poll interval pass and waits until that poll is done.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cb = std::make_shared<agent::testing::FakeClipboard>();
    relay.Clock = &clock;
    relay.Clipboard = [this] {
      polls++;
      return present.load() ? std::shared_ptr<agent::Clipboard>(cb) : nullptr;
    };
    relay.Allowed = [this] { return open.load(); };
    relay.Shared = [this](bool on) { shared.push_back(on); };
    relay.Send = [this](const ipc::Clip& c) -> base::Status {
      std::lock_guard lk(mu);
      sent.push_back(c);
      return {};
    };
  }
  void TearDown() override {
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
  }
  void Start() {
    loop = std::jthread([this](std::stop_token st) { relay.Loop(st); });
  }
  void WaitSleeping() {
    while (clock.Waiters() == 0) std::this_thread::sleep_for(1ms);
  }
  // Advances to the next poll and waits for it to finish.
  void Tick(base::Duration d = 300ms) {
    WaitSleeping();
    int before = polls.load();
    clock.Advance(d);
    while (polls.load() == before) std::this_thread::sleep_for(1ms);
    WaitSleeping();
  }
  std::vector<ipc::Clip> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }

  base::FakeClock clock;
  std::shared_ptr<agent::testing::FakeClipboard> cb;
  std::atomic<bool> present{true}, open{true};
  std::atomic<int> polls{0};
  std::vector<bool> shared;
  std::mutex mu;
  std::vector<ipc::Clip> sent;
  ClipRelay relay;
  std::jthread loop;
};

TEST_F(RelayTest, SendsWhatIsCopiedAfterSwitchingOn) {
  cb->Put(Text("al op het klembord"));
  relay.Set(true);
  Start();
  Tick();
  EXPECT_TRUE(Sent().empty());  // counted as seen

  cb->Put(Text("gekopieerd"));
  Tick();
  auto got = Sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, ipc::kClipText);
  EXPECT_EQ(std::string(got[0].Data.begin(), got[0].Data.end()), "gekopieerd");

  relay.Set(false);
  cb->Put(Text("uit"));
  Tick();
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(shared, (std::vector<bool>{true, false}));
}

TEST_F(RelayTest, OwnWritesAreNotEchoed) {
  relay.Set(true);
  Start();
  relay.Write({ipc::kClipText, {'v', 'a', 'n', ' ', 'o', 'p'}});
  ASSERT_EQ(cb->Written().size(), 1u);
  Tick();
  EXPECT_TRUE(Sent().empty());

  // Items the check refuses, or that come while off or behind the gate, are not written.
  relay.Write({ipc::kClipText, {0xC3}});
  open = false;
  relay.Write({ipc::kClipText, {'x'}});
  open = true;
  relay.Set(false);
  relay.Write({ipc::kClipText, {'y'}});
  EXPECT_EQ(cb->Written().size(), 1u);
}

TEST_F(RelayTest, PicturesArePaced) {
  relay.Set(true);
  Start();
  cb->Put(Picture(4, 4, 1));
  Tick();  // 300 ms: the first goes; nothing more before 1300 ms
  ASSERT_EQ(Sent().size(), 1u);
  WaitSleeping();
  clock.Advance(200ms);  // 500 ms, between two polls
  cb->Put(Picture(4, 4, 2));
  Tick(100ms);  // 600 ms
  Tick();       // 900 ms
  Tick();       // 1200 ms
  ASSERT_EQ(Sent().size(), 1u);
  Tick();  // 1500 ms
  auto got = Sent();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Kind, ipc::kClipPNG);
  auto pic = agent::SanitizeClip({std::string(agent::kMimePNG), got[1].Data, std::nullopt});
  ASSERT_TRUE(pic && pic->Img);
  EXPECT_EQ(pic->Img->Pix[0], 2);  // the second picture, as it was when the pause ended
}

TEST_F(RelayTest, ChangesBehindAClosedGateAreNeverSent) {
  relay.Set(true);
  Start();
  open = false;
  cb->Put(Text("geheim"));
  Tick();
  open = true;
  Tick();
  EXPECT_TRUE(Sent().empty());
}

TEST_F(RelayTest, OversizedItemsAreSkipped) {
  relay.Set(true);
  Start();
  cb->Put(agent::ClipData{std::string(agent::kMimeText), std::vector<uint8_t>(1'048'577, 'a'), std::nullopt});
  Tick();
  cb->Put(agent::ClipData{std::string(agent::kMimePNG), PNGFile(9000, 1), std::nullopt});
  Tick();
  EXPECT_TRUE(Sent().empty());
  cb->Put(Text("klein"));
  Tick();
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(RelayTest, LoopEndsWhenASendFails) {
  relay.Send = [](const ipc::Clip&) -> base::Status { return base::Fail("pipe weg"); };
  relay.Set(true);
  Start();
  cb->Put(Text("a"));
  WaitSleeping();
  clock.Advance(300ms);
  loop.join();  // returns by itself
}

}  // namespace
}  // namespace hostcore
