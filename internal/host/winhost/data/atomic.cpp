#include "internal/host/winhost/data/atomic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace winhost {

namespace {

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes the folder that holds path, so that a rename in it survives a power cut.
base::Status syncDir(const std::string& path) {
  const std::string dir = parentDir(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", dir, std::strerror(errno)));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(fmt::format("fsync {}: {}", dir, std::strerror(err)));
  return {};
}

}  // namespace

base::Status writeAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".nieuw";
  // Always a new file: never through a link and never one that is there already. What an earlier
  // write left behind (or anyone planted) is removed first; unlink removes a link, not its target.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), kFlags, 0600);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  // The new content is for the owner only, whatever the process's umask.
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
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("fsync {}: {}", tmp, std::strerror(err)));
  }
  if (::close(fd) != 0) return base::Fail(fmt::format("close {}: {}", tmp, std::strerror(errno)));
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(fmt::format("rename {} {}: {}", tmp, path, std::strerror(errno)));
  }
  return syncDir(path);
}

base::Status copySynced(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(fmt::format("open {}: {}", source, std::strerror(errno)));
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::Fail(fmt::format("open {}: {}", destination, std::strerror(err)));
  }
  auto fail = [&](const char* what, const std::string& name) {
    int err = errno;
    ::close(in);
    ::close(out);
    return base::Fail(fmt::format("{} {}: {}", what, name, std::strerror(err)));
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", source);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("write", destination);
      done += w;
    }
  }
  if (::fchmod(out, 0755) != 0) return fail("chmod", destination);
  if (::fsync(out) != 0) return fail("fsync", destination);
  ::close(in);
  if (::close(out) != 0) return base::Fail(fmt::format("close {}: {}", destination, std::strerror(errno)));
  return {};
}

base::Status moveWriteThrough(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(fmt::format("rename {} {}: {}", from, to, std::strerror(errno)));
  }
  if (auto st = syncDir(to); !st) return st;
  if (parentDir(from) != parentDir(to)) return syncDir(from);
  return {};
}

base::Status linkWriteThrough(const std::string& existing, const std::string& alias) {
  if (::link(existing.c_str(), alias.c_str()) != 0) {
    return base::Fail(fmt::format("link {} {}: {}", existing, alias, std::strerror(errno)));
  }
  return syncDir(alias);
}

}  // namespace winhost
