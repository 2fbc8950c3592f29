// Taking on the console user's identity for file operations: a thread of its own sets its own
// file-system uid and gid, its own groups (the raw system call: the C library's wrapper changes every
// thread of the process) and its own capabilities, so that the kernel checks every access, and counts
// every block, as the user's.
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <sstream>

#include "internal/agent/channels/files_drives.h"
#include "internal/agent/channels/user_files.h"
#include "internal/base/smallfile.h"

namespace agent {

namespace {

// The folder-names file holds a few lines; a larger one is not a folder-names file.
constexpr size_t kMaxUserDirsFile = 65536;

bool setThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

std::vector<gid_t> threadGroups() {
  const int n = ::getgroups(0, nullptr);
  if (n < 0) return {};
  std::vector<gid_t> g(static_cast<size_t>(n));
  const int m = ::getgroups(n, g.data());
  g.resize(m < 0 ? 0 : static_cast<size_t>(m));
  return g;
}

// The calling thread's capability sets (the raw system calls act on the calling thread alone).
using capSets = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

std::optional<capSets> threadCaps() {
  __user_cap_header_struct h{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  capSets c{};
  if (::syscall(SYS_capget, &h, c.data()) != 0) return std::nullopt;
  return c;
}

bool setThreadCaps(const capSets& c) {
  __user_cap_header_struct h{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  return ::syscall(SYS_capset, &h, c.data()) == 0;
}

// Leaving file-system uid 0 drops only the capabilities that pass permission checks; the one that
// passes disk reserves and quotas (CAP_SYS_RESOURCE) and every other stays in force. The thread keeps
// none in force while it acts as the user (they stay permitted, so the thread can take them up again).
bool dropEffectiveCaps(capSets c) {
  for (auto& d : c) d.effective = 0;
  return setThreadCaps(c);
}

// setfsuid and setfsgid report no failure: the check asks for the value now in force.
bool haveIdentity(uid_t uid, gid_t gid) {
  return ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(uid) &&
         ::setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(gid);
}

// The folder named for key in the user's user-dirs file ("$HOME/..." or an absolute path); empty when
// it names none.
std::string userDir(std::string_view text, std::string_view key, const std::string& home) {
  std::istringstream in{std::string(text)};
  std::string line, found;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(key) || l.substr(key.size(), 2) != "=\"") continue;
    l.remove_prefix(key.size() + 2);
    const size_t end = l.find('"');
    if (end == std::string_view::npos) continue;
    std::string_view v = l.substr(0, end);
    if (v.starts_with("$HOME/")) {
      found = home + "/" + std::string(v.substr(6));
    } else if (v.starts_with('/')) {
      found = std::string(v);
    } else {
      found.clear();
    }
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  return found;
}

}  // namespace

base::Result<userToken> tokenFor(const ConsoleUser& u) {
  userToken t{.uid = u.uid, .gid = u.gid, .groups = {}, .home = u.home};
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  ::getpwuid_r(u.uid, &pw, buf.data(), buf.size(), &found);
  if (found) {
    int n = 32;
    std::vector<gid_t> g(static_cast<size_t>(n));
    while (::getgrouplist(found->pw_name, u.gid, g.data(), &n) < 0) {
      if (n <= static_cast<int>(g.size())) return base::Fail("gebruikersgroepen onleesbaar");
      g.resize(static_cast<size_t>(n));
    }
    g.resize(static_cast<size_t>(n));
    t.groups.assign(g.begin(), g.end());
  } else {
    // A user the account database does not know has only its own group.
    t.groups = {u.gid};
  }
  return t;
}

bool withIdentity(const userToken& t, const std::function<void()>& body) {
  const uid_t ownUID = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  const gid_t ownGID = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  const std::vector<gid_t> ownGroups = threadGroups();
  auto own = threadCaps();
  const std::vector<gid_t> groups(t.groups.begin(), t.groups.end());
  const bool on = own && setThreadGroups(groups) && (::setfsgid(t.gid), true) && (::setfsuid(t.uid), true) &&
                  haveIdentity(t.uid, t.gid) && dropEffectiveCaps(*own);
  if (on) body();
  // Back to the thread's own identity: the capabilities first, since the groups need one of them.
  if (own) (void)setThreadCaps(*own);
  ::setfsuid(ownUID);
  ::setfsgid(ownGID);
  (void)setThreadGroups(ownGroups);
  return on;
}

std::string knownFolderPath(const userToken& t, knownFolder f) {
  if (t.home.empty() || t.home.front() != '/') return {};  // no profile folder: none of its folders either
  std::string sys;
  if (f == knownFolder::Profile) {
    sys = t.home;
  } else {
    static constexpr std::string_view keys[] = {"XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR"};
    static constexpr std::string_view usual[] = {"Desktop", "Documents", "Downloads"};
    const auto i = static_cast<size_t>(f);
    // The user's own file: a FIFO, a device or a link there, or a file past the bound, names nothing.
    if (auto text = base::ReadSmallFile(t.home + "/.config/user-dirs.dirs", kMaxUserDirsFile);
        text && text->size() <= kMaxUserDirsFile) {
      sys = userDir(*text, keys[i], t.home);
    }
    if (sys.empty()) sys = t.home + "/" + std::string(usual[i]);
  }
  struct stat st{};
  if (::stat(sys.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return driveLetterPath(sys);
}

}  // namespace agent
