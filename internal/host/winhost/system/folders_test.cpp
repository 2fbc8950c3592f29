/*
 * Checks that the program-data and program-folder variables move those folders only when they hold
 * an absolute path, with trailing slashes trimmed, and that the installed program's path follows
 * the program folder.
 */
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/install/installdir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace winhost {
namespace {

TEST(Folders, OnlyAnAbsolutePathMovesThem) {
  // Both variables get the same value in each case, so each row has one expected folder per
  // variable; the last row shows "/srv/bm//" losing both trailing slashes.
  struct Case {
    const char* value;  // nullptr: not set
    const char* data;
    const char* programs;
  } cases[] = {
      {nullptr, "/var/lib", "/opt"},
      {"", "/var/lib", "/opt"},
      {"relatief/pad", "/var/lib", "/opt"},
      {"./hier", "/var/lib", "/opt"},
      {"/srv/bm//", "/srv/bm", "/srv/bm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(niet gezet)" : c.value);
    if (c.value == nullptr) {
      ::unsetenv(kProgramDataEnv);
      ::unsetenv(kProgramFilesEnv);
    } else {
      ::setenv(kProgramDataEnv, c.value, 1);
      ::setenv(kProgramFilesEnv, c.value, 1);
    }
    EXPECT_EQ(ProgramDataDir(), c.data);
    EXPECT_EQ(ProgramFilesDir(), c.programs);
    EXPECT_EQ(installedExe(), std::string(c.programs) + "/Brindlemark/brindlemark-host");
  }
  ::unsetenv(kProgramDataEnv);
  ::unsetenv(kProgramFilesEnv);
}

}  // namespace
}  // namespace winhost
