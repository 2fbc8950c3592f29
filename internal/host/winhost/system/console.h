// The active console session (the one whose screen and keyboard are the PC's own) and its user.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "internal/base/error.h"

namespace winhost {

// The answer when there is no console session.
inline constexpr uint32_t kNoConsoleSession = 0xFFFFFFFFu;
// A file that names the console session ("N", or "N UID" with its user) in place of the system's
// login manager; tests and the demonstration use it. Set but unreadable: no console session.
inline constexpr char kConsoleSessionEnv[] = "BRINDLEMARK_CONSOLE_SESSION";

// The user logged on in a session.
struct SessionUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::vector<gid_t> groups;  // every group of the user, the primary one included
};

// Read anew on every call.
uint32_t activeConsoleSession();
// The user of the given session; fails with "geen gebruiker aangemeld in sessie N" when nobody is
// logged on there, or the session is no longer the console session.
base::Result<SessionUser> sessionUser(uint32_t session);

}  // namespace winhost
