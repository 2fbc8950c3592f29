#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "internal/agent/channels/files_drives.h"
#include "internal/agent/channels/user_files.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNobody = 65534;

// The console user is uid 65534 with a home of its own in a folder served as drive T:. Switching
// identity needs root.
class UserFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/bm-userfiles-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ::chmod(base_.c_str(), 0755);
    home_ = base_ + "/home";
    for (const char* d : {"", "/.config", "/Bureaublad", "/Downloads"}) {
      fs::create_directory(home_ + d);
      ASSERT_EQ(::chown((home_ + d).c_str(), kNobody, kNobody), 0);
    }
    ::chmod(home_.c_str(), 0700);
    std::ofstream(home_ + "/.config/user-dirs.dirs")
        << "# written by a test\nXDG_DESKTOP_DIR=\"$HOME/Bureaublad\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    std::ofstream(base_ + "/geheim") << "alleen root";
    ::chmod((base_ + "/geheim").c_str(), 0600);
    fs::create_directory(base_ + "/dicht");
    ::chmod((base_ + "/dicht").c_str(), 0700);
    setDrive('T', base_);
    setDrive('R', base_ + "/dicht", DriveType::RAMDisk);
    setDrive('N', "/nergens", DriveType::NoRootDir);
  }
  void TearDown() override {
    if (base_.empty()) return;
    for (char d : {'T', 'R', 'N'}) setDrive(d, "");
    fs::remove_all(base_);
  }
  UserFiles user() {
    return UserFiles([this]() -> base::Result<ConsoleUser> {
      if (!loggedOn_) return base::Fail("geen actieve sessie");
      return ConsoleUser{.uid = kNobody, .gid = kNobody, .home = home_};
    });
  }

  std::string base_, home_;
  bool loggedOn_ = true;
};

TEST_F(UserFilesTest, RootsAreTheUsersFoldersAndTheDrives) {
  auto roots = user().Roots();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : roots) {
    EXPECT_TRUE(r.D);
    got.emplace_back(r.N, r.P);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Bureaublad", "T:\\home\\Bureaublad"},
                     {"Downloads", "T:\\home\\Downloads"},
                     {"Gebruikersmap", "T:\\home"},
                     {"Station C:", "C:\\"},
                     {"Station T:", "T:\\"}}));
  // A user without a profile folder has the drives only.
  UserFiles noHome([] { return base::Result<ConsoleUser>(ConsoleUser{.uid = kNobody, .gid = kNobody, .home = ""}); });
  EXPECT_EQ(noHome.Roots().size(), 2u);
}

long peakKB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The user's folder-names file is the user's to fill: whatever is there, the roots come at once, with
// the usual folder names in place of the file's, and the service's memory stays where it was.
TEST_F(UserFilesTest, AHostileFolderNamesFileCostsNothing) {
  const std::string dirs = home_ + "/.config/user-dirs.dirs";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(dirs.c_str(), 0644), 0); }},
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", dirs.c_str()), 0); }},
      {"100 MB", [&] {
         // Folder lines first, so that a reader of the whole file would find them.
         std::ofstream(dirs) << "XDG_DESKTOP_DIR=\"$HOME/Bureaublad\"\n";
         ASSERT_EQ(::truncate(dirs.c_str(), 100 << 20), 0);
       }},
  };
  UserFiles uf = user();
  for (const auto& c : cases) {
    fs::remove(dirs);
    c.make();
    ::lchown(dirs.c_str(), kNobody, kNobody);
    const long before = peakKB();
    // On a thread of its own, so that a hang fails the test instead of stopping it.
    auto roots = std::make_shared<std::promise<std::vector<protocol::FileEntry>>>();
    auto got = roots->get_future();
    std::thread([uf, roots]() mutable { roots->set_value(uf.Roots()); }).detach();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(1)), std::future_status::ready) << c.name;
    std::vector<std::string> names;
    for (const auto& r : got.get()) names.push_back(r.N);
    EXPECT_EQ(names, (std::vector<std::string>{"Downloads", "Gebruikersmap", "Station C:", "Station T:"})) << c.name;
    EXPECT_LT(peakKB() - before, 16 << 10) << c.name;
  }
}

TEST_F(UserFilesTest, WorksWithTheUsersRightsOnly) {
  UserFiles uf = user();
  uint32_t seen = 0;
  ASSERT_TRUE(uf.as([&](const userToken&) { seen = static_cast<uint32_t>(::setfsuid(static_cast<uid_t>(-1))); }));
  EXPECT_EQ(seen, kNobody);
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);  // the caller's identity is untouched

  auto secret = uf.Open("T:\\geheim");
  ASSERT_FALSE(secret);
  EXPECT_EQ(fileErrCode(secret.error()), "denied");
  auto closed = uf.List("T:\\dicht");
  ASSERT_FALSE(closed);
  EXPECT_EQ(fileErrCode(closed.error()), "denied");
  auto listed = uf.List("T:\\home");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->entries.size(), 3u);

  for (std::string_view want : {"verslag.pdf", "verslag (1).pdf"}) {
    auto w = uf.Create("T:\\home", "verslag.pdf");
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ((*w)->Name(), want);
    ASSERT_TRUE((*w)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("pdf"), 3)));
    ASSERT_TRUE((*w)->Commit());
    struct stat st{};
    ASSERT_EQ(::stat((home_ + "/" + std::string(want)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_size, 3);
  }
  auto aborted = uf.Create("T:\\home", "weg.txt");
  ASSERT_TRUE(aborted);
  (*aborted)->Abort();
  EXPECT_FALSE(fs::exists(home_ + "/weg.txt"));
  auto inRoot = uf.Create("T:\\", "x");
  ASSERT_FALSE(inRoot);
  EXPECT_EQ(fileErrCode(inRoot.error()), "denied");
}

TEST_F(UserFilesTest, NobodyLoggedOnDeniesEverythingButEmptyRoots) {
  loggedOn_ = false;
  UserFiles uf = user();
  EXPECT_TRUE(uf.Roots().empty());
  auto l = uf.List("T:\\home");
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::Is(l.error(), errNoUser()));
  EXPECT_EQ(fileErrCode(l.error()), "denied");
  auto o = uf.Open("T:\\geheim");
  ASSERT_FALSE(o);
  EXPECT_EQ(fileErrCode(o.error()), "denied");
  auto c = uf.Create("T:\\home", "x");
  ASSERT_FALSE(c);
  EXPECT_EQ(fileErrCode(c.error()), "denied");
  EXPECT_EQ(fileErrCode(UserFiles(nullptr).List("C:\\").error()), "denied");
}

}  // namespace
}  // namespace agent
