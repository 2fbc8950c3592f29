#include "internal/agent/channels/block_state.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/testing/fake_platform.h"
#include "internal/base/testing/task_limit.h"

namespace agent {
namespace {

using Desk = testing::FakePlatform<testing::FakeInputBlocker, testing::FakePrivacyScreen>;

// What the block state told the session, in order.
class Told {
 public:
  blockCallbacks callbacks() {
    return {.note = [this](std::string_view t) { add(fmt::format("note {}", t)); },
            .report = [this](bool on) { add(fmt::format("block {:d}", on)); },
            .reportPriv = [this](bool on) { add(fmt::format("privacy {:d}", on)); },
            .logPriv = [this](std::string_view t) { add(fmt::format("log {}", t)); }};
  }
  void add(std::string s) {
    std::lock_guard g(mu_);
    v_.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard g(mu_);
    return v_;
  }
  // Waits (generously) until more than n entries are there.
  void waitBeyond(size_t n) {
    for (int i = 0; i < 10000 && get().size() <= n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> v_;
};

const std::string kOnNote = fmt::format("note {}", kBlockOnNote);
const std::string kOffNote = fmt::format("note {}", kBlockOffNote);
const std::string kPrivOnNote = fmt::format("note {}", kPrivacyOnNote);
const std::string kPrivOffNote = fmt::format("note {}", kPrivacyOffNote);

enum Act { BlockOn, BlockOff, PrivOn, PrivOff, Esc };

struct Case {
  const char* name;
  std::vector<Act> acts;  // then the session ends
  std::vector<std::string> told;
  bool blockedBeforeEnd, privateBeforeEnd;
  bool blockFails = false, privFails = false, noPrivacy = false;
  std::vector<std::string> toldAtEnd = {};
};

TEST(BlockState, Transitions) {
  const Case cases[] = {
      {"free to blocked and back", {BlockOn, BlockOff}, {kOnNote, "block 1", kOffNote, "block 0"}, false, false},
      {"block on twice: one notice, the state repeated", {BlockOn, BlockOn}, {kOnNote, "block 1", "block 1"}, true, false},
      {"block off while free only reports", {BlockOff}, {"block 0"}, false, false},
      {"blocked, then Esc", {BlockOn, Esc},
       {kOnNote, "block 1", fmt::format("note {}", kEscBlockNote), "block 0"}, false, false},
      {"Esc while free does nothing", {Esc}, {}, false, false},
      {"free to private blocks too", {PrivOn},
       {"log aan", kPrivOnNote, "block 1", "privacy 1"}, true, true, false, false, false,
       {"log uit: einde van de sessie"}},
      {"blocked to private", {BlockOn, PrivOn},
       {kOnNote, "block 1", "log aan", kPrivOnNote, "block 1", "privacy 1"}, true, true, false, false, false,
       {"log uit: einde van de sessie"}},
      {"private, privacy off frees both", {BlockOn, PrivOn, PrivOff},
       {kOnNote, "block 1", "log aan", kPrivOnNote, "block 1", "privacy 1", "log uit", kPrivOffNote, "block 0",
        "privacy 0"},
       false, false},
      {"private, block off shows only the privacy notice", {PrivOn, BlockOff},
       {"log aan", kPrivOnNote, "block 1", "privacy 1", "log uit", kPrivOffNote, "block 0", "privacy 0", "block 0"},
       false, false},
      {"private, then Esc", {PrivOn, Esc},
       {"log aan", kPrivOnNote, "block 1", "privacy 1", "log uit: de klant drukte op Esc",
        fmt::format("note {}", kEscPrivacyNote), "privacy 0", "block 0"},
       false, false},
      {"blocked at the end: released without a word", {BlockOn}, {kOnNote, "block 1"}, true, false},
      {"blocking fails: off reported, no notice", {BlockOn, PrivOn}, {"block 0", "privacy 0"}, false, false, true},
      {"privacy screen fails: blocking undone, off reported", {PrivOn}, {"privacy 0"}, false, false, false, true},
      {"privacy screen fails while blocked: stays blocked", {BlockOn, PrivOn},
       {kOnNote, "block 1", "privacy 0"}, true, false, false, true},
      {"no privacy screen: off reported", {PrivOn, PrivOff}, {"privacy 0", "privacy 0"}, false, false, false, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desk = std::make_shared<Desk>();
    desk->FakeInputBlocker::failOn = c.blockFails;
    desk->FakePrivacyScreen::failOn = c.privFails;
    Told told;
    std::stop_source end;
    {
      blockState bs(desk, c.noPrivacy ? nullptr : desk, told.callbacks(), end.get_token());
      for (Act a : c.acts) {
        const size_t before = told.get().size();
        switch (a) {
          case BlockOn: bs.set(true); break;
          case BlockOff: bs.set(false); break;
          case PrivOn: bs.setPrivacy(true); break;
          case PrivOff: bs.setPrivacy(false); break;
          case Esc:
            desk->escapes->TrySend({});
            if (desk->blocked) told.waitBeyond(before);
            break;
        }
        bs.settle();
      }
      EXPECT_EQ(told.get(), c.told);
      EXPECT_EQ(desk->blocked.load(), c.blockedBeforeEnd);
      EXPECT_EQ(desk->FakePrivacyScreen::on.load(), c.privateBeforeEnd);
      EXPECT_EQ(bs.privOn(), c.privateBeforeEnd);
      end.request_stop();
    }  // the watcher has finished here
    EXPECT_FALSE(desk->blocked.load());
    EXPECT_FALSE(desk->FakePrivacyScreen::on.load());
    auto all = told.get();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(c.told.size()), all.end()), c.toldAtEnd);
  }
}

// A desktop side that let go of blocking and privacy by itself: the console is told the same as after
// Esc, but the log and the notice must not claim that somebody pressed it.
struct FakeReleaseCause : BlockReleaseCause {
  std::atomic<BlockRelease> cause{BlockRelease::Escape};
  BlockRelease TakeBlockRelease() override { return cause.exchange(BlockRelease::Escape); }
};
using LostDesk = testing::FakePlatform<testing::FakeInputBlocker, testing::FakePrivacyScreen, FakeReleaseCause>;

TEST(BlockState, LetGoByTheDesktopIsNotAnEscape) {
  struct {
    std::vector<Act> acts;
    std::vector<std::string> afterLoss;
  } cases[] = {
      {{PrivOn}, {"log uit: afscherming weggevallen", kOffNote, "privacy 0", "block 0"}},
      {{BlockOn}, {kOffNote, "block 0"}},
  };
  for (const auto& c : cases) {
    auto desk = std::make_shared<LostDesk>();
    Told told;
    std::stop_source end;
    blockState bs(desk, desk, told.callbacks(), end.get_token());
    for (Act a : c.acts) a == PrivOn ? bs.setPrivacy(true) : bs.set(true);
    bs.settle();
    const size_t before = told.get().size();
    desk->cause = BlockRelease::Lost;
    desk->escapes->TrySend({});
    told.waitBeyond(before + c.afterLoss.size() - 1);
    auto all = told.get();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(before), all.end()), c.afterLoss);
    EXPECT_FALSE(desk->blocked.load());
    EXPECT_FALSE(desk->FakePrivacyScreen::on.load());
    // The next release is an Esc again.
    bs.set(true);
    bs.settle();
    const size_t again = told.get().size();
    desk->escapes->TrySend({});
    told.waitBeyond(again + 1);
    all = told.get();
    EXPECT_EQ(all[again], fmt::format("note {}", kEscBlockNote));
    end.request_stop();
  }
}

TEST(BlockState, EscapeFromBeforeIsDropped) {
  // An Esc left in the process-wide queue (pressed as an earlier session ended) must not undo the
  // first block of a new one. Several rounds, since the watcher starts at its own pace.
  for (int round = 0; round < 20; ++round) {
    auto desk = std::make_shared<Desk>();
    desk->escapes->TrySend({});
    Told told;
    std::stop_source end;
    blockState bs(desk, desk, told.callbacks(), end.get_token());
    bs.set(true);
    bs.settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a wrong watcher acts within this time
    ASSERT_TRUE(desk->blocked.load()) << "round " << round;
    ASSERT_EQ(told.get(), (std::vector<std::string>{kOnNote, "block 1"}));
  }
}

TEST(BlockState, NothingSwitchesOnAfterTheEnd) {
  auto desk = std::make_shared<Desk>();
  Told told;
  std::stop_source end;
  blockState bs(desk, desk, told.callbacks(), end.get_token());
  bs.set(true);
  bs.settle();
  end.request_stop();
  bs.finish();
  EXPECT_FALSE(desk->blocked.load());
  bs.set(true);
  bs.setPrivacy(true);
  EXPECT_FALSE(desk->blocked.load());
  EXPECT_FALSE(desk->FakePrivacyScreen::on.load());
  EXPECT_EQ(told.get(), (std::vector<std::string>{kOnNote, "block 1", "block 0", "privacy 0"}));
}

// A desktop side that takes its time to hold the block (the helper answers once its hook is in).
struct SlowBlocker : testing::FakeInputBlocker {
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  base::Status BlockInput(bool on) override {
    if (on) gone.wait();
    return FakeInputBlocker::BlockInput(on);
  }
};
using SlowDesk = testing::FakePlatform<SlowBlocker, testing::FakePrivacyScreen>;

TEST(BlockState, ASwitchOnThatWaitsForTheDesktopHoldsUpNoCaller) {
  // The session asks on the thread that every session's events share: it must not wait while the
  // desktop side takes the block, and what it asks meanwhile follows in order once it has.
  auto desk = std::make_shared<SlowDesk>();
  Told told;
  std::stop_source end;
  blockState bs(desk, desk, told.callbacks(), end.get_token());
  auto asked = std::async(std::launch::async, [&] {
    bs.set(true);
    bs.setPrivacy(true);
  });
  const bool returned = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(told.get().empty());
  desk->go.set_value();
  ASSERT_TRUE(returned) << "the request waited for the desktop side";
  bs.settle();
  EXPECT_EQ(told.get(), (std::vector<std::string>{kOnNote, "block 1", "log aan", kPrivOnNote, "block 1", "privacy 1"}));
  end.request_stop();
  bs.finish();
  EXPECT_FALSE(desk->blocked.load());
}

// Makes a block state while only `spare` more threads may start, so that its Esc watcher (0) or its
// switcher (1) cannot start: nothing is switched on (without the watcher the user at the PC would have
// no way out), every request is answered with the state as it is, and the process goes on; once threads
// can be made again the next block state blocks. Run in a process of its own as a user that has no
// other process; the exit code tells the outcome, and a hang is ended by SIGALRM.
int blockWithTasksLeft(int spare) {
  if (!base::testing::becomeUnusedUser()) return 2;
  auto desk = std::make_shared<Desk>();
  rlimit was{};
  if (!base::testing::leaveTasks(spare, was)) return 3;
  ::alarm(20);
  {
    Told told;
    std::stop_source end;
    blockState bs(desk, desk, told.callbacks(), end.get_token());
    bs.set(true);
    bs.setPrivacy(true);
    bs.settle();
    if (told.get() != std::vector<std::string>{"block 0", "privacy 0"} || !desk->CallsTo("BlockInput 1").empty()) {
      return 4;
    }
    end.request_stop();
    bs.finish();
  }
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) return 3;
  Told told;
  std::stop_source end;
  blockState bs(desk, desk, told.callbacks(), end.get_token());
  bs.set(true);
  bs.settle();
  if (told.get() != std::vector<std::string>{kOnNote, "block 1"}) return 5;
  end.request_stop();
  bs.finish();
  return 0;
}

TEST(BlockStateDeathTest, AThreadThatCannotStartSwitchesNothingOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int spare : {0, 1}) {
    SCOPED_TRACE(spare);
    // Ended without the exit handlers: the leak check of the sanitizer build needs a thread.
    EXPECT_EXIT(std::_Exit(blockWithTasksLeft(spare)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace agent
