/*
 * Reads a capped amount from a path that may not be a plain file. The open refuses a final link
 * and never blocks, fstat on that same descriptor rejects anything but a regular file, and the
 * loop reads until max + 1 bytes or end of file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/smallfile.h"

namespace base {

const Error ErrNoFile = Error::Sentinel("bestand bestaat niet");

Result<std::string> ReadSmallFile(const std::string& path, size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOENT ? ErrNoFile : Error(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("geen gewoon bestand");
  }
  std::string data(max + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // A read cut short by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

}  // namespace base
