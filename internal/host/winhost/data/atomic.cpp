#include "internal/host/winhost/data/atomic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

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

// Temporary files of writeAtomic are the file's path, this mark and six characters of their own.
constexpr std::string_view kTempMark = ".nieuw-";
// A temporary file this old was left by a writer that was killed (or lost power); a younger one may
// still be another writer's, under way.
constexpr time_t kLeftoverAge = 10 * 60;

// Removes what killed writers of path left behind: its temporary files that are old by their
// modification time (or dated ahead, after the clock was set back), and the single temporary name
// that earlier versions used. A link among them is removed, never followed. Best effort: what cannot
// be removed is left for the next write.
void removeOldTemporaries(const std::string& path) {
  const std::string dir = parentDir(path);
  const auto slash = path.rfind('/');
  const std::string ours = path.substr(slash == std::string::npos ? 0 : slash + 1) + std::string(kTempMark);
  const std::string_view earlier(ours.data(), ours.size() - 1);  // without the "-"
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  auto isOurs = [&](std::string_view name) {
    if (name == earlier) return true;
    if (name.size() != ours.size() + 6 || !name.starts_with(ours)) return false;
    for (char c : name.substr(ours.size())) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
  };
  std::vector<std::string> old;
  const time_t now = ::time(nullptr);
  while (struct dirent* e = ::readdir(d)) {
    if (!isOurs(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_mtime <= now - kLeftoverAge || st.st_mtime > now + kLeftoverAge) old.emplace_back(e->d_name);
  }
  for (const auto& name : old) ::unlinkat(fd, name.c_str(), 0);
  ::closedir(d);
}

}  // namespace

base::Status writeAtomic(const std::string& path, std::string_view data) {
  removeOldTemporaries(path);
  // A new file of this write's own: never through a link, never one that another writer writes.
  std::string tmp = path + std::string(kTempMark) + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(fmt::format("{} {}: {}", what, tmp, std::strerror(err)));
  };
  // The new content is for the owner only, whatever the process's umask.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(fmt::format("close {}: {}", tmp, std::strerror(err)));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(fmt::format("rename {} {}: {}", tmp, path, std::strerror(err)));
  }
  return syncDir(path);
}

base::Status copySynced(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(fmt::format("open {}: {}", source, std::strerror(errno)));
  // Always a new file: whatever holds the name goes first (a link itself, never what it points to),
  // and the file is made only where nothing is, so that nothing is written through a link.
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    ::close(in);
    return base::Fail(fmt::format("remove {}: {}", destination, std::strerror(err)));
  }
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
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
