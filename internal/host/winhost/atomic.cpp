#include "internal/host/winhost/atomic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace winhost {

base::Status writeAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".nieuw";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  // An existing file keeps its mode through O_TRUNC; the new content is for the owner only.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("chmod {}: {}", tmp, std::strerror(err)));
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("write {}: {}", tmp, std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(fmt::format("close {}: {}", tmp, std::strerror(errno)));
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(fmt::format("rename {} {}: {}", tmp, path, std::strerror(errno)));
  }
  return {};
}

}  // namespace winhost
