/*
 * Tests the safe-boot preparation and the restart handler. The tools are shell scripts in a
 * scratch folder that record every call and answer from per-argument files. The shutdown is
 * pointed at a file through an environment variable, and the registry functions are checked
 * directly. Each test builds a fresh Fixture, so the folders, state file and key start empty. The
 * tests check the exact order of tool calls, the state file's JSON, the registry key and the log
 * lines, both on success and on each failure path.
 */
#include "internal/host/winhost/service/safeboot.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/system/reg.h"
#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::WriteFile;

// There are two distinct identifiers, so a test can show that the first one in the output is
// taken.
constexpr char kID1[] = "{11111111-2222-3333-4444-555555555555}";
constexpr char kID2[] = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

// A tool folder of recording stand-ins: every call appends "tool|arg|arg…" to calls.txt; a file
// "<tool>.<first argument without / and ->.exit" gives the exit code and ".out" the output.
class Tools {
 public:
  // Each script joins its name and arguments with "|" and appends the line to calls.txt. It then
  // looks up files keyed by the first argument with "/" and "-" removed, so "/copy" becomes "copy"
  // and "-protectors" becomes "protectors". kSystem32Env points the tool lookup at this folder.
  explicit Tools(const std::string& dir) : dir_(dir) {
    ::mkdir(dir.c_str(), 0755);
    for (const char* tool : {"bcdedit.exe", "manage-bde.exe"}) {
      WriteFile(dir + "/" + tool,
                "#!/bin/sh\n"
                "d=$(dirname \"$0\"); t=$(basename \"$0\")\n"
                "line=\"$t\"; for a in \"$@\"; do line=\"$line|$a\"; done\n"
                "printf '%s\\n' \"$line\" >> \"$d/calls.txt\"\n"
                "k=$(printf '%s' \"$1\" | tr -d '/-')\n"
                "[ -f \"$d/$t.$k.out\" ] && cat \"$d/$t.$k.out\"\n"
                "[ -f \"$d/$t.$k.exit\" ] && exit $(cat \"$d/$t.$k.exit\")\n"
                "exit 0\n",
                0755);
    }
    set("bcdedit.exe", "copy", 0, std::string("De vermelding is gekopieerd naar ") + kID1 + ".\n");
    set("manage-bde.exe", "protectors", 1, "BitLocker staat uit.\n");  // no BitLocker unless a test says so
    ::setenv(kSystem32Env, dir.c_str(), 1);
  }
  ~Tools() { ::unsetenv(kSystem32Env); }
  // Both files are always written. An empty out still creates the .out file, which then prints
  // nothing.
  void set(const std::string& tool, const std::string& key, int exit, const std::string& out = "") {
    WriteFile(dir_ + "/" + tool + "." + key + ".exit", std::to_string(exit));
    WriteFile(dir_ + "/" + tool + "." + key + ".out", out);
  }
  // Splits the log on newlines, one entry per recorded call. No calls give an empty vector.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string all = ReadFile(dir_ + "/calls.txt");
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      out.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

 private:
  std::string dir_;
};

struct Fixture {
  testing::ScratchDirs scratch;
  Tools tools{scratch.root() + "/system32"};
  std::string shutdownFile = scratch.root() + "/shutdown.jsonl";
  std::vector<std::string> lines;
  std::string drive;

  // LogDir is created so the state file can be written. The shutdown goes to a file in the scratch
  // folder.
  Fixture() {
    ::mkdir(LogDir().c_str(), 0700);
    ::setenv(kShutdownFileEnv, shutdownFile.c_str(), 1);
  }
  ~Fixture() { ::unsetenv(kShutdownFileEnv); }

  // Log lines are collected in lines, and drive replaces SystemDrive. An empty drive therefore
  // makes prepare use "C:".
  safeBoot sb() {
    safeBoot s = systemSafeBoot(nullptr);
    s.log = [this](std::string_view l) { lines.emplace_back(l); };
    s.systemDrive = [this] { return drive; };
    return s;
  }
  restartHandler handler() {
    restartHandler h = systemRestartHandler(nullptr);
    // Each handler call builds a new safeBoot that shares this fixture's lines and drive.
    h.makeSafeBoot = [this] { return sb(); };
    h.log = [this](std::string_view l) { lines.emplace_back(l); };
    return h;
  }
  std::string state() const { return ReadFile(LogDir() + "/veilige-modus.json"); }
  bool stateExists() const { return std::filesystem::exists(LogDir() + "/veilige-modus.json"); }
  bool keyExists() const { return reg::KeyExists(reg::kLocalMachine, kSafeBootServiceKey); }
};

// These are the expected call lines, in the scripts' "tool|arg|arg" form.
const std::string kCopy = "bcdedit.exe|/copy|{current}|/d|Brindlemark veilige modus";
std::string hide(const std::string& id) { return "bcdedit.exe|/displayorder|" + id + "|/remove"; }
std::string safe(const std::string& id) { return "bcdedit.exe|/set|" + id + "|safeboot|network"; }
std::string next(const std::string& id) { return "bcdedit.exe|/bootsequence|" + id; }
std::string del(const std::string& id) { return "bcdedit.exe|/delete|" + id; }
const std::string kResetNext = "bcdedit.exe|/bootsequence|{current}";

// manage-bde is still called but exits 1 by default. So the state has no paused field and there is
// no BitLocker log line. The reason 2147483648 in the shutdown line is kRestartReasonPlanned,
// 0x80000000.
TEST(SafeBoot, SafeRestartWithoutBitLocker) {
  Fixture f;
  ASSERT_TRUE(f.handler()("safe"));
  // The description with its blanks arrives as one argument.
  EXPECT_THAT(f.tools.calls(), ElementsAre(kCopy, hide(kID1), safe(kID1), next(kID1),
                                           "manage-bde.exe|-protectors|-disable|C:|-RebootCount|1"));
  EXPECT_THAT(f.state(), HasSubstr(std::string("\"guid\":\"") + kID1 + "\""));
  EXPECT_THAT(f.state(), ::testing::Not(HasSubstr("paused")));
  auto v = reg::GetValue(reg::kLocalMachine, kSafeBootServiceKey, "");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->str, "Service");
  EXPECT_EQ(ReadFile(f.shutdownFile),
            "{\"message\":\"ZEPHORIN herstart deze pc op afstand (Brindlemark).\",\"delay\":0,\"force\":false,"
            "\"restart\":true,\"reason\":2147483648}\n");
  EXPECT_THAT(f.lines, ElementsAre("herstart gestart vanuit de console (safe)"));
}

// Here manage-bde succeeds, so the drive from the fixture is paused, recorded and logged before
// the restart line.
TEST(SafeBoot, SafeRestartPausesBitLockerOnTheSystemDrive) {
  Fixture f;
  f.tools.set("manage-bde.exe", "protectors", 0);
  f.tools.set("bcdedit.exe", "copy", 0, std::string("kopie ") + kID2 + " en ook " + kID1 + "\n");
  f.drive = "D:";
  ASSERT_TRUE(f.handler()("safe"));
  // With two identifiers in the output the first one is the copy.
  EXPECT_EQ(f.tools.calls()[1], hide(kID2));
  EXPECT_THAT(f.state(), HasSubstr("\"paused\":\"D:\""));
  EXPECT_THAT(f.lines, ElementsAre("BitLocker op D: gepauzeerd voor één herstart (veilige modus)",
                                   "herstart gestart vanuit de console (safe)"));
}

TEST(SafeBoot, SystemDrive) {
  struct {
    const char* env;
    const char* used;
  } cases[] = {{"D:", "D:"}, {"e:", "e:"}, {"D:\\", "C:"}, {"D", "C:"}, {"", "C:"}, {"1:", "C:"}};
  for (const auto& c : cases) {
    Fixture f;
    f.drive = c.env;
    ASSERT_TRUE(f.sb().prepare());
    EXPECT_EQ(f.tools.calls().back(), std::string("manage-bde.exe|-protectors|-disable|") + c.used + "|-RebootCount|1")
        << c.env;
  }
}

TEST(SafeBoot, FailedPreparationLeavesNothing) {
  {
    Fixture f;  // the copy fails: only the registration was made, and it is gone again
    f.tools.set("bcdedit.exe", "copy", 1, "  Toegang geweigerd.\n");
    auto st = f.handler()("safe");
    ASSERT_FALSE(st);
    // The two leading blanks and the newline are trimmed from the tool's output in the error text.
    EXPECT_EQ(st.error().Text(), "bcdedit /copy: exit status 1: Toegang geweigerd.");
    EXPECT_FALSE(f.keyExists());
    EXPECT_FALSE(f.stateExists());
    EXPECT_EQ(ReadFile(f.shutdownFile), "");
  }
  {
    Fixture f;  // no identifier in the copy's output
    f.tools.set("bcdedit.exe", "copy", 0, "gekopieerd\n");
    auto st = f.sb().prepare();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "bcdedit gaf geen id voor de kopie");
    EXPECT_FALSE(f.keyExists());
  }
  {
    Fixture f;  // hiding the copy fails: everything is undone
    f.tools.set("bcdedit.exe", "displayorder", 2);
    ASSERT_FALSE(f.handler()("safe"));
    // After the hide step fails, undo resets the next boot and deletes the copy. There is no
    // manage-bde call, because the state records no paused drive.
    EXPECT_THAT(f.tools.calls(), ElementsAre(kCopy, hide(kID1), kResetNext, del(kID1)));
    EXPECT_FALSE(f.keyExists());
    EXPECT_FALSE(f.stateExists());
    EXPECT_EQ(ReadFile(f.shutdownFile), "");
  }
}

TEST(SafeBoot, RefusedShutdownUndoesInOrder) {
  Fixture f;
  f.tools.set("manage-bde.exe", "protectors", 0);
  ::unsetenv(kShutdownFileEnv);  // the stand-in refuses every shutdown then
  auto st = f.handler()("safe");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "afsluiten is op deze pc niet mogelijk");
  auto calls = f.tools.calls();
  // The first five calls come from prepare: copy, hide, safe, next and disable. The last three
  // come from undo: enable, reset and delete.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 5, calls.end()),
              ElementsAre("manage-bde.exe|-protectors|-enable|C:", kResetNext, del(kID1)));
  EXPECT_FALSE(f.keyExists());
  EXPECT_FALSE(f.stateExists());
}

TEST(SafeBoot, UnknownModeChangesNothing) {
  // An empty mode, a word and a case variant of "safe" are all refused before any tool runs or any
  // shutdown is written.
  for (const char* mode : {"", "x", "Safe"}) {
    Fixture f;
    auto st = f.handler()(mode);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "onbekende soort herstart");
    EXPECT_TRUE(f.tools.calls().empty());
    EXPECT_EQ(ReadFile(f.shutdownFile), "");
  }
  Fixture f;
  // A normal restart calls no tools but still writes the shutdown request.
  ASSERT_TRUE(f.handler()("normal"));
  EXPECT_TRUE(f.tools.calls().empty());
  EXPECT_THAT(ReadFile(f.shutdownFile), HasSubstr("\"restart\":true"));
  EXPECT_THAT(f.lines, ElementsAre("herstart gestart vanuit de console (normal)"));
}

TEST(SafeBoot, CleanupWaitsForTheNormalStart) {
  Fixture f;
  ASSERT_TRUE(f.sb().prepare());
  const size_t prepared = f.tools.calls().size();
  // Started in safe mode: the registration must stay, nothing is removed.
  ASSERT_TRUE(reg::CreateKey(reg::kLocalMachine, kSafeBootOptionKey));
  // A DWORD OptionValue is what makes inSafeMode report true.
  ASSERT_TRUE(reg::SetValue(reg::kLocalMachine, kSafeBootOptionKey, "OptionValue",
                            reg::Value{.type = reg::Type::DWord, .num = 1, .str = ""}));
  f.sb().cleanup();
  EXPECT_THAT(f.lines,
              ElementsAre("gestart in veilige modus met netwerk (B117); opruimen bij de volgende gewone start"));
  EXPECT_EQ(f.tools.calls().size(), prepared);
  EXPECT_TRUE(f.keyExists());
  EXPECT_TRUE(f.stateExists());
  // The next normal start removes copy, registration and file.
  ASSERT_TRUE(reg::DeleteKey(reg::kLocalMachine, kSafeBootOptionKey));
  f.lines.clear();
  f.sb().cleanup();
  // The normal-start clean-up deletes the copy without resetting the next boot.
  EXPECT_EQ(f.tools.calls().back(), del(kID1));
  EXPECT_FALSE(f.keyExists());
  EXPECT_FALSE(f.stateExists());
  EXPECT_THAT(f.lines, ElementsAre("veilige modus opgeruimd (opstartregel en registratie)"));
  // Nothing left to do afterwards.
  f.lines.clear();
  // With the state file gone, cleanup returns at once and logs nothing.
  f.sb().cleanup();
  EXPECT_TRUE(f.lines.empty());
}

TEST(SafeBoot, IdentifierMustBeExactBeforeItReachesTheTool) {
  // These are a prefixed identifier, one cut to 37 characters, and an empty one. Each decodes but
  // fails isBootEntryID.
  for (const std::string& guid : {std::string("x") + kID1, std::string(kID1).substr(0, 37), std::string("")}) {
    Fixture f;
    ASSERT_TRUE(f.sb().setReg());
    WriteFile(LogDir() + "/veilige-modus.json", "{\"guid\":\"" + guid + "\",\"at\":\"2026-01-01T00:00:00Z\"}");
    f.sb().cleanup();
    EXPECT_TRUE(f.tools.calls().empty()) << guid;
    EXPECT_FALSE(f.keyExists());
    EXPECT_FALSE(f.stateExists());
    // The immediate reversal follows the same rule.
    ASSERT_TRUE(f.sb().setReg());
    // This state has no at field, so the lenient decode still accepts it.
    WriteFile(LogDir() + "/veilige-modus.json", "{\"guid\":\"" + guid + "\"}");
    f.sb().cleanupNow();
    EXPECT_TRUE(f.tools.calls().empty()) << guid;
    EXPECT_FALSE(f.keyExists());
    EXPECT_FALSE(f.stateExists());
  }
}

TEST(SafeBoot, BootEntryPattern) {
  // The cases are a match inside surrounding text, a first group of only seven digits, mixed-case
  // hex, a trailing blank and a non-hex G.
  EXPECT_EQ(findBootEntryID("a {11111111-2222-3333-4444-555555555555} b"), kID1);
  EXPECT_EQ(findBootEntryID("{1111111-2222-3333-4444-555555555555}"), "");
  EXPECT_TRUE(isBootEntryID("{abcdefAB-2222-3333-4444-555555555555}"));
  EXPECT_FALSE(isBootEntryID(std::string(kID1) + " "));
  EXPECT_FALSE(isBootEntryID("{11111111-2222-3333-4444-55555555555G}"));
}

}  // namespace
}  // namespace winhost
