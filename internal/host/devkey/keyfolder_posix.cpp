#include "internal/host/devkey/keyfolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace devkey {
namespace {

// Machine keys sit in the system's program-data folder (/var/lib, moved by the same variable as the
// service's data folder), beside the service's own folder and not inside it: rebuilding the data
// folder must never take the device key with it.
constexpr const char* kProgramDataEnv = "BRINDLEMARK_PROGRAMDATA";
constexpr const char* kMachineFolder = "BrindlemarkKeys";

std::string folderFor(bool machine) {
  const char* root = std::getenv(kKeyRootEnv);
  if (root != nullptr && *root != '\0') {
    if (machine) return fmt::format("{}/machine", root);
    return fmt::format("{}/user-{}", root, ::geteuid());
  }
  if (machine) {
    const char* pd = std::getenv(kProgramDataEnv);
    return fmt::format("{}/{}", pd != nullptr && *pd == '/' ? pd : "/var/lib", kMachineFolder);
  }
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data == '/') return fmt::format("{}/brindlemark-host/keys", data);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return fmt::format("{}/.local/share/brindlemark-host/keys", home);
  return {};
}

int mkdirs(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (int err = mkdirs(path.substr(0, slash)); err != 0) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

int EnsureKeyFolder(bool machine, std::string* path) {
  std::string dir = folderFor(machine);
  if (dir.empty()) return ENOENT;
  if (int err = mkdirs(dir); err != 0) return err;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  *path = std::move(dir);
  return 0;
}

}  // namespace devkey
