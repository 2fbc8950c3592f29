/*
 * Tests the install's file operations on scratch folders. It checks copyChecked and copySelf
 * against digests, link refusal in checkInstallDir and isReparse, and copyRegular on non-regular
 * sources. It also runs recreateDataDir across a table of starting states and sameFile on path
 * pairs. Lines captures what recreateDataDir writes so its warnings can be compared exactly, and
 * ModeOf reads permission bits without following links.
 */
#include "internal/host/winhost/install/protect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

using testing::ReadFile;
using testing::WriteFile;
namespace fs = std::filesystem;

class Lines final : public agent::Writer {
 public:
  void Write(std::string_view t) override { text += t; }
  std::string text;
};

// lstat keeps a link's own mode; an unreadable path gives 0, and the mask keeps only permission
// and special bits.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Protect, CopyChecksTheCopyBeforeItReplacesTheTarget) {
  testing::ScratchDirs dirs;
  const std::string src = dirs.root() + "/bron", target = dirs.root() + "/doel";
  // 200005 bytes, more than one 64 KiB read, so the copy loop runs several times.
  WriteFile(src, std::string(200000, 'x') + "einde");
  WriteFile(target, "oude versie");
  // A listing of the scratch root, compared before and after to show that no temporary ".nieuw-"
  // file remains.
  auto names = [&] {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(dirs.root())) n.insert(e.path().filename().string());
    return n;
  };
  const auto before = names();
  int fd = ::open(src.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 1234, SEEK_SET);  // copied from the start whatever the position

  // A copy that changed on its way is never installed, and leaves no temporary file.
  auto st = copyChecked(fd, target, [](int out) { ASSERT_EQ(::pwrite(out, "y", 1, 10), 1); });
  // Changing byte 10 after the write makes the read-back digest differ from the one computed while
  // copying.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "de gekopieerde exe wijkt af van het origineel");
  EXPECT_EQ(ReadFile(target), "oude versie");
  EXPECT_EQ(names(), before);

  // The same fd is reused; copyChecked rewinds it, so its position after the first attempt does
  // not matter.
  ASSERT_TRUE(copyChecked(fd, target));
  ::close(fd);
  EXPECT_EQ(ReadFile(target), ReadFile(src));
  // copyChecked sets 0755 on the temporary file, and the rename keeps that mode on the target.
  EXPECT_EQ(ModeOf(target), 0755);
  EXPECT_EQ(names(), before);
  EXPECT_EQ(fileSHA256(target), fileSHA256(src));
}

TEST(Protect, TheHeldProgramIsWhatIsCopied) {
  testing::ScratchDirs dirs;
  ASSERT_TRUE(LockSelf());
  // The second LockSelf returns at once because a hold already exists.
  ASSERT_TRUE(LockSelf()) << "a second call keeps the first hold";
  const std::string target = dirs.programFiles() + "/brindlemark-host";
  ASSERT_TRUE(copySelf(target));
  auto self = ownPath();
  ASSERT_TRUE(self);
  // Equal digests show that the bytes copied are those of the running program.
  EXPECT_EQ(fileSHA256(target), fileSHA256(*self));
}

TEST(Protect, LinksAreRefusedAndNeverFollowed) {
  testing::ScratchDirs dirs;
  const std::string real = dirs.root() + "/echt", link = dirs.root() + "/koppeling";
  fs::create_directory(real);
  fs::create_directory_symlink(real, link);
  EXPECT_TRUE(checkInstallDir(dirs.root() + "/bestaat-niet"));
  EXPECT_TRUE(checkInstallDir(real));
  auto st = checkInstallDir(link);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), link + " is een koppeling naar een andere map; installatie afgebroken");
  // Six bytes with an embedded NUL: isReparse treats any path holding a NUL as a link.
  EXPECT_TRUE(isReparse(std::string("/tmp\0x", 6)));
  EXPECT_FALSE(isReparse(dirs.root() + "/bestaat-niet"));

  // copyRegular judges what it opened: a link, a named pipe (which would block a plain open) and a
  // folder are no regular files; a missing file stays recognisable.
  WriteFile(real + "/f", "inhoud");
  fs::create_symlink(real + "/f", dirs.root() + "/link-f");
  ASSERT_EQ(::mkfifo((dirs.root() + "/pijp").c_str(), 0600), 0);
  // link-f fails the O_NOFOLLOW open with ELOOP. pijp opens without blocking because of
  // O_NONBLOCK, and fstat shows a FIFO. echt is a folder, also not regular.
  for (const char* name : {"link-f", "pijp", "echt"}) {
    auto r = copyRegular(dirs.root() + "/" + name, dirs.root() + "/uit", 100);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), "geen gewoon bestand") << name;
  }
  auto missing = copyRegular(dirs.root() + "/weg", dirs.root() + "/uit", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isMissing(missing.error()));
  // Every failure above happens before the target is opened, so no uit file exists yet.
  EXPECT_FALSE(fs::exists(dirs.root() + "/uit"));
  // cap 6 equals the 6-byte "inhoud"; only a size above cap is refused.
  ASSERT_TRUE(copyRegular(real + "/f", dirs.root() + "/uit", 6));
  EXPECT_EQ(ReadFile(dirs.root() + "/uit"), "inhoud");
  EXPECT_EQ(ModeOf(dirs.root() + "/uit"), 0600);
}

TEST(Protect, DataFolderRebuild) {
  // createSecureDir gives the folder to uid 0 with fchown, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "the rebuilt folder is given to root";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& root)> before;
    std::string warnings;  // with <dir> for the folder's path
    std::vector<std::string> carried;
  } cases[] = {
      {"geen map", [](const std::string&, const std::string&) {}, "", {}},
      {"gewone map",
       [](const std::string& d, const std::string&) {
         fs::create_directory(d);
         for (const char* f : {"host.json", "bundle-serial", "sessies.log", "sas-beleid.json", "host.log",
                               "host.log.1", "veilige-modus.json", "update-bezig.json", "update-overslaan"}) {
           WriteFile(d + "/" + f, std::string("inhoud van ") + f);
         }
         fs::create_directory(d + "/update");
         WriteFile(d + "/update/brindlemark-host", "download");
       },
       "",
       {"host.json", "bundle-serial", "sessies.log", "sas-beleid.json", "host.log"}},
      {"te grote host.log",
       [](const std::string& d, const std::string&) {
         fs::create_directory(d);
         // 9437184 bytes exceeds host.log's cap of 8388608 in kCarryOver, which gives the warning
         // with the size from fstat.
         WriteFile(d + "/host.log", std::string(9437184, 'l'));
         // Its content differs from the "inhoud van" pattern, so the content check below skips
         // bundle-serial.
         WriteFile(d + "/bundle-serial", "12");
       },
       "Let op: host.log niet overgenomen: te groot (9437184 bytes)\n",
       {"bundle-serial"}},
      {"host.json als koppeling",
       [](const std::string& d, const std::string& root) {
         fs::create_directory(d);
         WriteFile(root + "/geheim", "{\"server\":\"wss://elders/agent\"}");
         // copyRegular opens this link with O_NOFOLLOW, which fails with ELOOP and is reported,
         // while the file it points to stays in place.
         fs::create_symlink(root + "/geheim", d + "/host.json");
       },
       "Let op: host.json niet overgenomen: geen gewoon bestand\n",
       {}},
      {"map als koppeling",
       [](const std::string& d, const std::string& root) {
         fs::create_directory(root + "/elders");
         WriteFile(root + "/elders/host.json", "{}");
         // The whole folder is a link: it is renamed aside as a link, isReparse skips the
         // carry-over, and remove_all removes only the link.
         fs::create_directory_symlink(root + "/elders", d);
       },
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDirs dirs;
    const std::string dir = LogDir();
    c.before(dir, dirs.root());
    Lines out;
    ASSERT_TRUE(recreateDataDir(dir, kDataDirSDDL, out));
    EXPECT_EQ(out.text, c.warnings);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a real folder, never a link";
    EXPECT_EQ(st.st_uid, 0u);
    // kDataDirSDDL grants full control to SY and BA only, which FromSDDL turns into 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(c.carried));
    for (const auto& n : c.carried) {
      // copyRegular creates each carried file with mode 0600.
      EXPECT_EQ(ModeOf(dir + "/" + n), 0600u) << n;
      if (n != "bundle-serial") {
        EXPECT_EQ(ReadFile(dir + "/" + n), "inhoud van " + n);
      }
    }
    // Nothing is left beside it, and what a link pointed to is untouched.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dirs.programData())) beside.push_back(e.path().filename());
    // No ".oud-" folder remains: the parent listing holds exactly the one entry "Brindlemark".
    EXPECT_THAT(beside, ::testing::ElementsAre("Brindlemark"));
    if (fs::exists(dirs.root() + "/elders")) {
      EXPECT_EQ(ReadFile(dirs.root() + "/elders/host.json"), "{}");
    }
    if (fs::exists(dirs.root() + "/geheim")) {
      EXPECT_FALSE(ReadFile(dirs.root() + "/geheim").empty());
    }
  }
}

TEST(Protect, SameFile) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/opt/Brindlemark/brindlemark-host", "/opt/Brindlemark/brindlemark-host", true},
      {"/opt//Brindlemark/./brindlemark-host", "/OPT/brindlemark/x/../BRINDLEMARK-HOST", true},
      {"/opt/Brindlemark/brindlemark-host", "/opt/Brindlemark/brindlemark-host.nieuw", false},
      {"/opt/Brindlemark/brindlemark-host", "/tmp/brindlemark-host", false},
  };
  // In case two, both sides normalise and fold to "/opt/brindlemark/brindlemark-host". Case three
  // differs by a suffix, and case four by its folder.
  for (const auto& c : cases) EXPECT_EQ(sameFile(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace winhost
