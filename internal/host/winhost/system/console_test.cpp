/*
 * Tests activeConsoleSession and sessionUser through the override file: each case writes or
 * removes the file, then checks the session number and whether a user resolves, relying on uid
 * 65534 having a password entry.
 */
#include "internal/host/winhost/system/console.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/host/winhost/testing/scratch.h"

namespace winhost {
namespace {

TEST(ConsoleSession, OverrideFile) {
  testing::ScratchDirs scratch;
  const std::string file = scratch.root() + "/console";
  ::setenv(kConsoleSessionEnv, file.c_str(), 1);
  struct {
    const char* text;  // nullptr: no file
    uint32_t session;
    bool user;
  } cases[] = {
      {nullptr, kNoConsoleSession, false}, {"", kNoConsoleSession, false}, {"x", kNoConsoleSession, false},
      {"3\n", 3, false},                   {"3 65534\n", 3, true},         {"0", 0, false},
      {"4294967295", kNoConsoleSession, false},
  };
  for (const auto& c : cases) {
    // The previous case's file is removed first, so the nullptr case really has no file.
    std::remove(file.c_str());
    if (c.text != nullptr) testing::WriteFile(file, c.text);
    EXPECT_EQ(activeConsoleSession(), c.session) << (c.text ? c.text : "(none)");
    auto u = sessionUser(c.session);
    EXPECT_EQ(u.has_value(), c.user) << (c.text ? c.text : "(none)");
    if (c.user) {
      EXPECT_EQ(u->uid, 65534u);
      EXPECT_FALSE(u->name.empty());
      EXPECT_FALSE(u->groups.empty());
    } else {
      EXPECT_EQ(u.error().Text(), "geen gebruiker aangemeld in sessie " + std::to_string(c.session));
    }
  }
  // The user of a session that is no longer the console session is nobody's.
  testing::WriteFile(file, "5 65534");
  // Session 3 was the console a moment ago; the file now names 5, so 3 no longer has a user.
  EXPECT_FALSE(sessionUser(3));
  EXPECT_TRUE(sessionUser(5));
  ::unsetenv(kConsoleSessionEnv);
}

}  // namespace
}  // namespace winhost
