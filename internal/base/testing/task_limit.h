// Test support for starts that fail: the limit on a user's tasks (RLIMIT_NPROC) counts the tasks of every
// process of that user, so a test that sets it runs in a process of its own as a user that has no other.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace base::testing {

// A user id that no process has.
inline uid_t unusedUid() {
  for (uid_t uid = 0x5EED000 + static_cast<uid_t>(::getpid() % 100000);; ++uid) {
    bool used = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      struct stat st {};
      if (std::isdigit(static_cast<unsigned char>(e.path().filename().native()[0])) &&
          ::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) {
        used = true;
        break;
      }
    }
    if (!used) return uid;
  }
}

// The threads of this process as the system counts them (-1 when it cannot be read).
inline int threadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace base::testing
