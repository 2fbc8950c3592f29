#include "internal/host/devkey/keyfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace devkey {
namespace {

// Machine keys sit in the system's program-data folder (/var/lib, moved by the same variable as the
// service's data folder), beside the service's own folder and not inside it: rebuilding the data
// folder must never take the device key with it.
constexpr const char* kProgramDataEnv = "BRINDLEMARK_PROGRAMDATA";
constexpr const char* kMachineFolder = "BrindlemarkKeys";

// Where the folders lie: base is the existing system or user folder above the store (its links are
// the system's business), own the folders below it that belong to the store.
struct Location {
  std::string base;
  std::vector<std::string> own;
};

Location locationFor(bool machine) {
  const char* root = std::getenv(kKeyRootEnv);
  if (root != nullptr && *root != '\0') {
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    auto slash = r.find_last_of('/');
    std::string leaf = machine ? std::string("machine") : fmt::format("user-{}", ::geteuid());
    if (slash == std::string::npos) return {".", {r, leaf}};
    return {slash == 0 ? "/" : r.substr(0, slash), {r.substr(slash + 1), leaf}};
  }
  if (machine) {
    const char* pd = std::getenv(kProgramDataEnv);
    return {pd != nullptr && *pd == '/' ? pd : "/var/lib", {kMachineFolder}};
  }
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data == '/') return {data, {"brindlemark-host", "keys"}};
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return {fmt::format("{}/.local/share", home), {"brindlemark-host", "keys"}};
  return {};
}

int mkdirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (int err = mkdirs(path.substr(0, slash)); err != 0) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Opens one of the store's own folders below parent, creating it when missing; never through a link.
int openOwn(int parent, const std::string& name, int* out) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    err = EACCES;  // someone else could put a key of their own in its place
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    err = EACCES;
  }
  if (err != 0) {
    ::close(fd);
    return err;
  }
  *out = fd;
  return 0;
}

}  // namespace

int OpenKeyFolder(bool machine, std::string* path, int* fd) {
  Location loc = locationFor(machine);
  if (loc.base.empty() || loc.own.empty()) return ENOENT;
  if (int err = mkdirs(loc.base); err != 0) return err;
  int cur = ::open(loc.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return errno;
  std::string dir = loc.base == "/" ? "" : loc.base;
  for (const auto& name : loc.own) {
    int next = -1;
    int err = openOwn(cur, name, &next);
    ::close(cur);
    if (err != 0) return err;
    cur = next;
    dir += "/" + name;
  }
  *path = std::move(dir);
  *fd = cur;
  return 0;
}

int EnsureKeyFolder(bool machine, std::string* path) {
  int fd = -1;
  if (int err = OpenKeyFolder(machine, path, &fd); err != 0) return err;
  ::close(fd);
  return 0;
}

}  // namespace devkey
