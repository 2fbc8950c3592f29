#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/host/winhost/system/folders.h"

namespace winhost {

namespace {
// Only an absolute path counts, as for the key store's folder: a relative one would depend on the
// working folder of whoever starts the program.
std::string FromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return fallback;
  std::string s(v);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string ProgramDataDir() { return FromEnv(kProgramDataEnv, "/var/lib"); }
std::string ProgramFilesDir() { return FromEnv(kProgramFilesEnv, "/opt"); }

base::Status createPrivateDir(const std::string& path) {
  // Owner only, like the protected access list of SYSTEM and Administrators; the service runs as
  // root, so root owns it.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  const base::Error inner(std::strerror(errno));
  return std::unexpected(base::WrapText(inner, fmt::format("map {}: {}", path, inner.Text())));
}

}  // namespace winhost
