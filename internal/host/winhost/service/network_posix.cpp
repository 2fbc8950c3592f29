// The system's name and version and the computer name on this platform.
#include <charconv>
#include <climits>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/host/winhost/service/network.h"

namespace winhost {

std::string osVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return "onbekend";
  // The release's first three numbers ("6.1.0-18-amd64" gives 6, 1 and 0); a missing one is 0.
  int v[3] = {0, 0, 0};
  std::string_view rel(u.release);
  for (int i = 0; i < 3 && !rel.empty(); ++i) {
    auto r = std::from_chars(rel.data(), rel.data() + rel.size(), v[i]);
    if (r.ec != std::errc()) break;
    rel.remove_prefix(static_cast<size_t>(r.ptr - rel.data()));
    if (rel.empty() || rel.front() != '.') break;
    rel.remove_prefix(1);
  }
  return fmt::format("{} {}.{}.{}", u.sysname, v[0], v[1], v[2]);
}

std::string cleanHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "onbekend";
  return cleanHostnameOf(buf);
}

}  // namespace winhost
