#include "internal/host/winhost/service/hostplatform.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/agent/channels/files_drives.h"
#include "internal/agent/channels/upload_journal.h"
#include "internal/host/winhost/system/folders.h"

#include "internal/host/winhost/system/console.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

TEST(HostPlatform, Configuration) {
  testing::ScratchDirs scratch;
  const std::string console = scratch.root() + "/console";
  ::setenv(kConsoleSessionEnv, console.c_str(), 1);  // no file: no console session
  auto hp = newHostPlatform({});
  EXPECT_EQ(hp->Platform->RestartModes(), (std::vector<std::string>{"normal", "safe"}));
  EXPECT_TRUE(hp->Platform->CanBlock());
  EXPECT_FALSE(hp->Platform->CanPrivacy());
  auto priv = hp->Platform->SetPrivacyScreen(true);
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().Text(), "privacymodus kan hier niet");
  EXPECT_TRUE(newHostPlatform({.log = nullptr, .privacySupported = true})->Platform->CanPrivacy());

  // Without a console session there is no user: no roots, and the token says why.
  auto tok = consoleUserToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Text(), "geen actieve sessie");
  auto files = hp->Platform->Files();
  ASSERT_NE(files, nullptr);
  EXPECT_TRUE(files->Roots().empty());
  // A session with nobody logged on gives the session's own error.
  testing::WriteFile(console, "2");
  tok = consoleUserToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Text(), "geen gebruiker aangemeld in sessie 2");
  EXPECT_EQ(consoleUserName(), "");

  // The inventory names the user logged on at the console.
  testing::WriteFile(console, "2 65534");
  ASSERT_FALSE(consoleUserName().empty());
  std::stop_source never;
  auto inv = hp->Inventory(never.get_token());
  ASSERT_TRUE(inv) << inv.error().Text();
  ASSERT_TRUE(inv->LoggedOn);
  EXPECT_EQ(*inv->LoggedOn, std::vector<std::string>{consoleUserName()});
  ::unsetenv(kConsoleSessionEnv);
}

// With a journal, the service's start removes, on a thread of its own, what the uploads of a killed service
// left in the users' folders.
TEST(HostPlatform, TheStartRemovesWhatKilledUploadsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::ScratchDirs scratch;
  const std::string home = scratch.root() + "/home", journal = scratch.programData() + "/Brindlemark/uploads-bezig";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(scratch.root().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((scratch.programData() + "/Brindlemark").c_str(), 0700), 0);
  ASSERT_TRUE(createPrivateDir(journal));
  agent::setDrive('S', scratch.root());
  {
    agent::UserFiles uf([&] { return base::Result<agent::ConsoleUser>(agent::ConsoleUser{65534, 65534, home}); },
                        std::make_shared<agent::uploadJournal>(journal));
    auto w = uf.Create("S:\\home", "half.txt");  // and then the service is killed
    ASSERT_TRUE(w) << w.error().Text();
  }
  ASSERT_TRUE(std::filesystem::exists(home + "/half.txt"));
  EXPECT_EQ(uploadsDir(), journal);
  auto hp = newHostPlatform({.log = nullptr, .privacySupported = false, .uploads = uploadsDir()});
  for (int i = 0; i < 500 && std::filesystem::exists(home + "/half.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/half.txt"));
  for (int i = 0; i < 500 && !std::filesystem::is_empty(journal); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::is_empty(journal));
  agent::setDrive('S', "");
}

TEST(HostPlatform, CPUFollowsTheProcessTime) {
  auto hp = newHostPlatform({});
  EXPECT_EQ(hp->Platform->CPU(), 0);  // the first reading only sets the baseline
  std::atomic<bool> stop{false};
  std::thread spin([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double load = hp->Platform->CPU();
  stop = true;
  spin.join();
  EXPECT_GT(load, 0);
}

}  // namespace
}  // namespace winhost
