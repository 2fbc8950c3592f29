/*
 * Runs as root against a data folder holding host.json, update and update/x.bin, spoils one entry
 * at a time, and expects the exact finding with that entry's path. It also covers the audited
 * folder itself, a link, a missing folder, hardening a foreign folder, and the entry limit.
 */
#include "internal/host/winhost/data/dirsec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

using testing::WriteFile;

class DirSecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing owners needs root, and HardenDir itself gives the folder to root, so every test is
    // skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "owner changes need root";
    ASSERT_TRUE(createPrivateDir(LogDir()));
    ASSERT_TRUE(HardenDir(LogDir(), false));
    ::mkdir((LogDir() + "/update").c_str(), 0700);
    WriteFile(LogDir() + "/host.json", "{}");
    WriteFile(LogDir() + "/update/x.bin", "x");
  }
  testing::ScratchDirs dirs;
};

TEST_F(DirSecTest, FindingsNameTheEntry) {
  const std::string d = LogDir();
  ASSERT_TRUE(CheckDir(d)) << "a fresh data folder is safe";

  // Expected rights are one class's three permission bits in hex: 0660 gives group bits 6 and 0703
  // gives other bits 3. The group is named root because the files are made by root, and uid 4242
  // shows as a number because it has no user name.
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string want;
  } cases[] = {
      {"symlink", [&] { ASSERT_EQ(::symlink("/etc", (d + "/update/link").c_str()), 0); },
       d + "/update/link: koppeling of junction gevonden"},
      {"group writable", [&] { ::chmod((d + "/host.json").c_str(), 0660); },
       d + "/host.json: root mag wijzigen (rechten 0x6)"},
      {"other writable folder", [&] { ::chmod((d + "/update").c_str(), 0703); },
       d + "/update: Iedereen mag wijzigen (rechten 0x3)"},
      {"other owner", [&] { ASSERT_EQ(::chown((d + "/update/x.bin").c_str(), 4242, 4242), 0); },
       d + "/update/x.bin: eigenaar is 4242, niet SYSTEM of Administrators"},
  };
  // The walk visits names in sorted order, so each spoiled entry is the first finding: host.json
  // comes before update, and link before x.bin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // fresh, safe contents
    // SetUp does not remove the first case's link, which would otherwise be found before x.bin.
    std::filesystem::remove(d + "/update/link");
    c.spoil();
    auto st = CheckDir(d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    ::chmod((d + "/host.json").c_str(), 0600);
    ::chmod((d + "/update").c_str(), 0700);
    ::chown((d + "/update/x.bin").c_str(), 0, 0);
  }
}

TEST_F(DirSecTest, TheFolderItselfAndMissingFolders) {
  const std::string d = LogDir();
  ::chmod(d.c_str(), 0770);
  // Mode 0770 gives group bits 7 on the audited folder itself, so the finding names the folder
  // before any entry below it.
  EXPECT_EQ(CheckDir(d).error().Text(), d + ": root mag wijzigen (rechten 0x7)");
  ASSERT_TRUE(HardenDir(d, false));
  EXPECT_TRUE(CheckDir(d));

  const std::string link = dirs.root() + "/koppeling";
  ASSERT_EQ(::symlink(d.c_str(), link.c_str()), 0);
  EXPECT_EQ(CheckDir(link).error().Text(), link + ": koppeling of junction gevonden");
  // HardenDir opens with O_NOFOLLOW, so it fails on the link instead of changing the link's
  // target.
  EXPECT_FALSE(HardenDir(link, false)) << "hardening must not follow a link";

  auto missing = CheckDir(dirs.root() + "/weg");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos) << missing.error().Text();
}

TEST_F(DirSecTest, HardenSetsOwnerAndMode) {
  const std::string inst = ProgramFilesDir() + "/Brindlemark";
  ASSERT_EQ(::mkdir(inst.c_str(), 0777), 0);
  ASSERT_EQ(::chown(inst.c_str(), 4242, 4242), 0);
  ::chmod(inst.c_str(), 0777);
  ASSERT_TRUE(HardenDir(inst, true));
  struct stat st {};
  ASSERT_EQ(::stat(inst.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(CheckDir(inst));
}

TEST_F(DirSecTest, TheWalkStopsAfterTenThousandEntries) {
  // The data folder, "update" and "update/x.bin" are 3 entries, "host.json" a 4th.
  const std::string many = LogDir() + "/veel";
  ASSERT_EQ(::mkdir(many.c_str(), 0700), 0);
  // The folder veel is the fifth entry. Files 00005 to 09999 add 9995 more, which brings the count
  // to exactly kAuditLimit, so laatste makes 10001.
  int entries = 5;
  for (; entries < kAuditLimit; ++entries) WriteFile(fmt::format("{}/{:05d}", many, entries), "");
  ASSERT_TRUE(CheckDir(LogDir())) << "exactly " << kAuditLimit << " entries pass";
  WriteFile(many + "/laatste", "");
  EXPECT_EQ(CheckDir(LogDir()).error().Text(), LogDir() + ": te veel bestanden om te controleren");
}

}  // namespace
}  // namespace winhost
