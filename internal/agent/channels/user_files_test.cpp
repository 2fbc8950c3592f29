#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "internal/agent/channels/files_drives.h"
#include "internal/agent/channels/upload_journal.h"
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
    for (char d : {'T', 'R', 'N', 'K'}) setDrive(d, "");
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

// An upload is finished or removed for the user who began it, also when that user has logged off
// before its end: either it is stored under its name, or nothing of it is left.
TEST_F(UserFilesTest, AnUploadOutlivesItsUsersLogoff) {
  for (const bool commit : {true, false}) {
    loggedOn_ = true;
    UserFiles uf = user();
    const std::string name = commit ? "bewaard.txt" : "weg.txt";
    auto w = uf.Create("T:\\home", name);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE((*w)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("data"), 4)));
    loggedOn_ = false;
    if (commit) {
      auto st = (*w)->Commit();
      ASSERT_TRUE(st) << st.error().Text();
    } else {
      (*w)->Abort();
    }
    w->reset();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(home_)) {
      if (e.is_regular_file()) left.push_back(e.path().filename().string());
    }
    if (commit) {
      EXPECT_EQ(left, std::vector<std::string>{name});
      struct stat st{};
      ASSERT_EQ(::stat((home_ + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kNobody);
      EXPECT_EQ(st.st_size, 4);
      fs::remove(home_ + "/" + name);
    } else {
      EXPECT_TRUE(left.empty()) << left.front();
    }
  }
}

// Root's reserve on a small file system that the user has filled stays root's: the upload's writes count
// as the user's and fail as the user's do. The file system is an image of the test's own, mounted in its
// scratch folder (skipped where mounting is not allowed).
TEST_F(UserFilesTest, UploadsWriteWithTheUsersLimits) {
  const std::string img = base_ + "/klein.img", mnt = base_ + "/klein";
  fs::create_directory(mnt);
  const std::string mkfs = "mkfs.ext4 -q -F -m 25 -O ^has_journal " + img + " 8M >/dev/null 2>&1";
  if (std::system(mkfs.c_str()) != 0 || std::system(("mount -o loop " + img + " " + mnt + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no small file system to be had";
  }
  struct unmount {
    std::string mnt;
    ~unmount() { (void)std::system(("umount " + mnt).c_str()); }
  } um{mnt};
  const std::string dir = mnt + "/home";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  setDrive('K', mnt);

  // The user fills the file system as far as the system lets a user. The child ends by the system call
  // itself: a sanitizer's exit would give its own code for what the parent reported before the fork.
  const std::string full = dir + "/vol";
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto leave = [](int code) { ::syscall(SYS_exit_group, code); };
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) leave(2);
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    static const char block[65536] = {};
    while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
    }
    leave(fd >= 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(status, 0);
  struct statvfs before{};
  ASSERT_EQ(::statvfs(mnt.c_str(), &before), 0);
  ASSERT_GT(before.f_bfree, 1024u) << "root's reserve";

  auto w = user().Create("K:\\home", "upload.bin");
  ASSERT_TRUE(w) << w.error().Text();
  const std::vector<uint8_t> chunk(16384, 'u');
  base::Result<size_t> wrote = 0;
  for (int i = 0; i < 64 && wrote; ++i) wrote = (*w)->Write(chunk);
  ASSERT_FALSE(wrote) << "1 MiB written past the user's limit";
  EXPECT_EQ(fileErrno(wrote.error()), ENOSPC);
  EXPECT_EQ(fileErrCode(wrote.error()), "io");
  (*w)->Abort();
  w->reset();
  EXPECT_FALSE(fs::exists(dir + "/upload.bin"));
  ::sync();
  struct statvfs after{};
  ASSERT_EQ(::statvfs(mnt.c_str(), &after), 0);
  EXPECT_GE(after.f_bfree, before.f_bfree);
  setDrive('K', "");
}

// Every upload has a record in the journal until it is stored or removed. A process killed during an
// upload leaves its reserved name (and its record): the next start removes the name as the user, unless
// the user has put something there meanwhile.
TEST_F(UserFilesTest, WhatAKilledUploadLeftGoesAtTheNextStart) {
  const std::string dir = base_ + "/journaal";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  auto journal = std::make_shared<uploadJournal>(dir);
  UserFiles uf([this] { return base::Result<ConsoleUser>(ConsoleUser{.uid = kNobody, .gid = kNobody, .home = home_}); },
               journal);
  auto records = [&] { return std::distance(fs::directory_iterator(dir), fs::directory_iterator{}); };
  const std::vector<uint8_t> data(100, 'd');

  for (const bool commit : {true, false}) {
    auto w = uf.Create("T:\\home", "klaar.txt");
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(records(), 1);
    ASSERT_TRUE((*w)->Write(data));
    if (commit) {
      ASSERT_TRUE((*w)->Commit());
    } else {
      (*w)->Abort();
    }
    EXPECT_EQ(records(), 0);
  }
  ASSERT_EQ(fs::file_size(home_ + "/klaar.txt"), data.size());

  // Two uploads whose process goes without a word; the user writes under the second one's name.
  for (std::string_view name : {"weg.txt", "mijn.txt"}) {
    auto w = uf.Create("T:\\home", name);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE((*w)->Write(data));
  }
  EXPECT_EQ(records(), 2);
  std::ofstream(home_ + "/mijn.txt") << "van de gebruiker";
  journal->clean();
  EXPECT_EQ(records(), 0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home_)) {
    if (e.is_regular_file()) left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"klaar.txt", "mijn.txt"}));
  std::ifstream in(home_ + "/mijn.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "van de gebruiker");
}

TEST(UploadRecord, RoundTripAndRefusals) {
  const uploadRecord r{.uid = 1000, .gid = 100, .trace = {.folder = "/home/anna/Downloads", .name = "verslag (1).pdf",
                                                           .dev = 2049, .ino = 123456, .ctimeSec = 1700000000,
                                                           .ctimeNsec = 999999999, .tmp = uploadTempName(), .tmpIno = 77}};
  const std::string text = encodeUploadRecord(r);
  auto back = decodeUploadRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeUploadRecord(*back), text);
  for (std::string bad : {text.substr(0, text.size() - 1), text + "x\n", std::string("")}) {
    EXPECT_FALSE(decodeUploadRecord(bad)) << bad;
  }
  const struct {
    const char* what;
    std::function<void(uploadRecord&)> spoil;
  } spoiled[] = {
      {"relative folder", [](uploadRecord& x) { x.trace.folder = "home/anna"; }},
      {"name with a slash", [](uploadRecord& x) { x.trace.name = "../etc/passwd"; }},
      {"not a hidden name of ours", [](uploadRecord& x) { x.trace.tmp = "verslag.pdf"; }},
      {"no file", [](uploadRecord& x) { x.trace.ino = 0; }},
  };
  for (const auto& s : spoiled) {
    uploadRecord x = r;
    s.spoil(x);
    EXPECT_FALSE(decodeUploadRecord(encodeUploadRecord(x))) << s.what;
  }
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
