// Test support for starts that fail: the limit on a user's tasks (RLIMIT_NPROC) counts the tasks of every
// process of that user, so a test that sets it runs in a process of its own as a user that has no other.
#pragma once

#include <sys/resource.h>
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

// Becomes a user that no process has, when root (who is not held to the limit); false when that fails.
inline bool becomeUnusedUser() {
  if (::geteuid() != 0) return true;
  const uid_t uid = unusedUid();
  return ::setresuid(uid, uid, uid) == 0;
}

// Lets only `spare` more tasks start besides this process's threads; `was` gets the limit as it was.
// False when the limit cannot be read or set.
inline bool leaveTasks(int spare, rlimit& was) {
  if (::getrlimit(RLIMIT_NPROC, &was) != 0) return false;
  const int threads = threadsOfThisProcess();
  if (threads <= 0) return false;
  const rlimit few{static_cast<rlim_t>(threads + spare), was.rlim_max};
  return ::setrlimit(RLIMIT_NPROC, &few) == 0;
}

}  // namespace base::testing
