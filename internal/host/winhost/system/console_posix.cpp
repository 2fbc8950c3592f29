// The console session is seat0's active session of the login manager, as on any Linux desktop. Its
// identifier is a text; a numeric one is used as the session number, any other is folded into a
// stable number. The override file of BRINDLEMARK_CONSOLE_SESSION wins when the variable is set.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/host/winhost/system/console.h"

namespace winhost {

namespace {

// kNoConsoleSession with no uid means there is no console; uid is set only when the session's user
// is known.
struct consoleState {
  uint32_t session = kNoConsoleSession;
  std::optional<uid_t> uid;
};

// The whole text must be a decimal uint32. An empty string, trailing characters, a sign or an
// overflow gives nullopt. "4294967295" does parse, and equals kNoConsoleSession.
std::optional<uint32_t> parseNumber(std::string_view s) {
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

consoleState fromOverride(const char* path) {
  consoleState st;
  // O_NONBLOCK, so that opening a FIFO at that path does not wait for a writer.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return st;
  char buf[128];
  // A single read of at most 127 bytes; anything beyond that is ignored.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return st;
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  // With "3 65534" the session is 3 and the uid 65534. Without a space the whole text is the
  // session. An unparsable uid leaves the session set but no user.
  const size_t sp = text.find(' ');
  auto id = parseNumber(text.substr(0, sp));
  if (!id) return st;
  st.session = *id;
  if (sp != std::string_view::npos) {
    auto uid = parseNumber(text.substr(sp + 1));
    if (uid) st.uid = static_cast<uid_t>(*uid);
  }
  return st;
}

consoleState fromLogin() {
  consoleState st;
  char* session = nullptr;
  uid_t uid = 0;
  // A failed query or a seat with no active session leaves the no-session state.
  if (sd_seat_get_active("seat0", &session, &uid) < 0 || session == nullptr) return st;
  const std::string id(session);
  std::free(session);
  // A numeric identifier equal to kNoConsoleSession is hashed instead, so it cannot be read as no
  // session.
  if (auto n = parseNumber(id); n && *n != kNoConsoleSession) {
    st.session = *n;
  } else {
    // FNV-1a, kept clear of the "no session" value and of 0.
    uint32_t h = 2166136261u;
    for (unsigned char c : id) h = (h ^ c) * 16777619u;
    // The remainder lies in 0..0x7FFFFFFD, and adding 1 gives 1..0x7FFFFFFE, which is never 0 and
    // never 0xFFFFFFFF.
    st.session = (h % 0x7FFFFFFEu) + 1;
  }
  char* cls = nullptr;
  if (sd_session_get_class(id.c_str(), &cls) >= 0 && cls != nullptr) {
    // Only a session of class "user" gets the seat's uid; any other class leaves it unset, so
    // sessionUser fails for that session.
    if (std::string_view(cls) == "user") st.uid = uid;
    std::free(cls);
  }
  return st;
}

consoleState current() {
  const char* path = std::getenv(kConsoleSessionEnv);
  // A set, non-empty variable makes the file the only source, even when the file is missing or
  // unreadable.
  if (path != nullptr && path[0] != '\0') return fromOverride(path);
  return fromLogin();
}

}  // namespace

uint32_t activeConsoleSession() { return current().session; }

base::Result<SessionUser> sessionUser(uint32_t session) {
  // The state is read again, so a session that has stopped being the console session since the
  // caller asked is refused.
  const consoleState st = current();
  if (session == kNoConsoleSession || st.session != session || !st.uid) {
    return base::Fail(fmt::format("geen gebruiker aangemeld in sessie {}", session));
  }
  SessionUser u;
  u.uid = *st.uid;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no limit; the buffer then falls back to 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  int err = ::getpwuid_r(u.uid, &pw, buf.data(), buf.size(), &res);
  if (err != 0 || res == nullptr) {
    return base::Fail(fmt::format("gebruiker {} onbekend: {}", u.uid, err != 0 ? std::strerror(err) : "geen gegevens"));
  }
  u.gid = pw.pw_gid;
  u.name = pw.pw_name;
  u.home = pw.pw_dir;
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // getgrouplist returns -1 and sets count to the number needed when the groups do not fit, so the
  // buffer grows and the call is repeated. Afterwards it is cut to the real count.
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  u.groups = std::move(groups);
  return u;
}

}  // namespace winhost
