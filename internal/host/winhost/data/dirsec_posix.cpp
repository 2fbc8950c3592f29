// Owners and access lists on this platform: an entry is safe when root or the service's own user
// owns it, no group or other class may write to it, and it is no symbolic link.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/host/winhost/data/dirsec.h"

namespace winhost {

namespace {

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string UserName(uid_t uid) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) return res->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  struct group gr {};
  struct group* res = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res != nullptr) return res->gr_name;
  return std::to_string(gid);
}

// The checks of one entry after it was counted.
base::Status CheckEntry(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return base::Fail(fmt::format("{}: koppeling of junction gevonden", path));
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return base::Fail(fmt::format("{}: eigenaar is {}, niet SYSTEM of Administrators", path, UserName(st.st_uid)));
  }
  // The group class and the other class are the entries of this entry's access list besides its
  // owner; their permission bits are the rights they are given.
  if (st.st_mode & S_IWGRP) {
    return base::Fail(fmt::format("{}: {} mag wijzigen (rechten {})", path, GroupName(st.st_gid),
                                  base::HexInt((st.st_mode >> 3) & 7)));
  }
  if (st.st_mode & S_IWOTH) {
    return base::Fail(
        fmt::format("{}: Iedereen mag wijzigen (rechten {})", path, base::HexInt(st.st_mode & 7)));
  }
  return {};
}

// Entry names of an open folder, sorted, without "." and "..". Takes over fd.
base::Result<std::vector<std::string>> ListDir(int fd, const std::string& path) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(SysError("open", path, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(SysError("readdir", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// One open folder of the walk: its descriptor (for the *at calls), its path and its entries.
struct Level {
  Fd fd;
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
};

// Takes over fd.
base::Result<Level> OpenLevel(int fd, const std::string& path) {
  int keep = ::dup(fd);  // fdopendir takes fd itself; the walk keeps a second descriptor
  if (keep < 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(SysError("open", path, err));
  }
  auto names = ListDir(fd, path);
  if (!names) {
    ::close(keep);
    return std::unexpected(names.error());
  }
  return Level{Fd(keep), path, std::move(*names)};
}

}  // namespace

base::Status HardenDir(const std::string& path, bool usersMayRead) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(SysError("open", path, errno));
  // The owner first: from then on nobody else can change the mode in between.
  if (::fchown(fd.get(), 0, 0) != 0) return std::unexpected(SysError("chown", path, errno));
  if (::fchmod(fd.get(), usersMayRead ? 0755 : 0700) != 0) return std::unexpected(SysError("chmod", path, errno));
  return {};
}

base::Status CheckDir(const std::string& root) {
  // Every folder is opened relative to its already opened parent and never through a link.
  std::vector<Level> stack;
  int count = 0;

  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(SysError("lstat", root, errno));
  if (++count > kAuditLimit) return base::Fail(fmt::format("{}: te veel bestanden om te controleren", root));
  if (auto r = CheckEntry(root, st); !r) return r;
  if (!S_ISDIR(st.st_mode)) return {};
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", root, errno));
  auto first = OpenLevel(fd, root);
  if (!first) return std::unexpected(first.error());
  stack.push_back(std::move(*first));

  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = top.names[top.next++];
    const std::string path = top.path + "/" + name;
    if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(SysError("lstat", path, errno));
    }
    if (++count > kAuditLimit) return base::Fail(fmt::format("{}: te veel bestanden om te controleren", root));
    if (auto r = CheckEntry(path, st); !r) return r;
    if (!S_ISDIR(st.st_mode)) continue;
    int child = ::openat(top.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return std::unexpected(SysError("open", path, errno));
    auto level = OpenLevel(child, path);
    if (!level) return std::unexpected(level.error());
    stack.push_back(std::move(*level));
  }
  return {};
}

}  // namespace winhost
