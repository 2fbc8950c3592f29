/*
 * Takes an exclusive, non-blocking flock on a lock file in the program-data folder, held for as
 * long as the returned installLock keeps the descriptor open.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/host/winhost/install/instlock.h"
#include "internal/host/winhost/system/folders.h"

namespace winhost {

installLock& installLock::operator=(installLock&& o) noexcept {
  if (this != &o) {
    // The descriptor being replaced is closed first, which drops any lock it held.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

installLock::~installLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

base::Result<installLock> lockInstallation() {
  const std::string path = ProgramDataDir() + "/Brindlemark-installatie";
  auto fail = [&](int err) {
    return base::Fail(fmt::format("installatieslot {}: {}", path, std::strerror(err)));
  };
  // Opened for writing, which only the owner (the administrators) may: nobody else can hold it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  // Wrapped at once, so every early return below closes the descriptor.
  installLock held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  // Refuses a file that already existed with another owner or with any group or other permission
  // bits.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return base::Fail(fmt::format("installatieslot {}: geen gewoon bestand van de beheerder alleen", path));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another open of the file holds the lock.
    if (errno == EWOULDBLOCK) return base::Fail(kInstallBusy);
    return fail(errno);
  }
  return held;
}

}  // namespace winhost
