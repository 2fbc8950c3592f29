// The install's file operations on this platform: links are symbolic links (examined with lstat,
// opened with O_NOFOLLOW), a protection is an owner and a mode, a durable rename is a rename followed
// by a flush of the folder.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/host/winhost/install/protect.h"

namespace winhost {

namespace {

const base::Error ErrMissing = base::Error::Sentinel(std::strerror(ENOENT));

base::Error SysErr(int err) {
  if (err == ENOENT) return ErrMissing;
  return base::Error(std::strerror(err));
}

// The held program: taken once, never released.
std::mutex heldMu;
int heldFd = -1;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::array<uint8_t, 32> Final() {
    std::array<uint8_t, 32> out{};
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The digest of an open file from its start, read with pread so the file position stays.
base::Result<std::array<uint8_t, 32>> DigestOf(int fd) {
  Sha256 h;
  std::vector<char> buf(1 << 16);
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysErr(errno));
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  return h.Final();
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// What an SDDL text of this system stands for here.
struct Protection {
  uid_t owner = 0;
  mode_t mode = 0;
};

base::Result<Protection> FromSDDL(std::string_view sddl) {
  // Owner: the administrators or the system, both root here. Full control for them is the owner's
  // class; read (and execute) for the users is the other classes' read and execute.
  Protection p;
  if (!sddl.starts_with("O:BA") && !sddl.starts_with("O:SY")) {
    return base::Fail(fmt::format("beveiliging {} wordt hier niet ondersteund", sddl));
  }
  size_t pos = 0;
  while ((pos = sddl.find('(', pos)) != std::string_view::npos) {
    size_t end = sddl.find(')', pos);
    if (end == std::string_view::npos) return base::Fail(fmt::format("beveiliging {} is onleesbaar", sddl));
    std::string_view ace = sddl.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    // type;flags;rights;object;inherit object;trustee
    std::vector<std::string_view> f;
    size_t s = 0;
    for (size_t i = 0; i <= ace.size(); ++i) {
      if (i == ace.size() || ace[i] == ';') {
        f.push_back(ace.substr(s, i - s));
        s = i + 1;
      }
    }
    if (f.size() != 6 || f[0] != "A") return base::Fail(fmt::format("beveiliging {} wordt hier niet ondersteund", sddl));
    const std::string_view rights = f[2], who = f[5];
    if ((who == "SY" || who == "BA") && rights == "FA") {
      p.mode |= 0700;
    } else if ((who == "BU" || who == "WD" || who == "AU") && (rights == "FR" || rights == "GR" || rights == "GRGX")) {
      p.mode |= 0055;
    } else {
      return base::Fail(fmt::format("beveiliging {} wordt hier niet ondersteund", sddl));
    }
  }
  return p;
}

}  // namespace

bool isMissing(const base::Error& err) { return base::Is(err, ErrMissing); }

base::Result<std::string> ownPath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return std::unexpected(SysErr(errno));
  return std::string(buf.data(), static_cast<size_t>(n));
}

base::Status LockSelf() {
  std::lock_guard lk(heldMu);
  if (heldFd >= 0) return {};
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const base::Error inner = SysErr(errno);
    return std::unexpected(base::WrapText(inner, "eigen bestand niet op slot te zetten: " + inner.Text()));
  }
  heldFd = fd;
  return {};
}

base::Status copySelf(const std::string& target) {
  int fd;
  {
    std::lock_guard lk(heldMu);
    fd = heldFd;
  }
  if (fd < 0) return base::Fail("de eigen exe staat niet op slot (LockSelf)");
  return copyChecked(fd, target);
}

void removeKilledCopies(const std::string& target) {
  const auto slash = target.rfind('/');
  const std::string prefix = target.substr(slash == std::string::npos ? 0 : slash + 1) + ".nieuw-";
  auto ours = [&](std::string_view name) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size())) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
  };
  Fd dir(::open(DirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return;
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return;
  dir.release();
  std::vector<std::string> found;
  while (struct dirent* e = ::readdir(d)) {
    if (ours(e->d_name)) found.emplace_back(e->d_name);
  }
  // unlinkat removes the name itself, whatever it is a link to; a folder of that name stays.
  for (const auto& name : found) ::unlinkat(::dirfd(d), name.c_str(), 0);
  ::closedir(d);
}

base::Status copyChecked(int source, const std::string& target, const std::function<void(int fd)>& afterWrite) {
  if (::lseek(source, 0, SEEK_SET) < 0) return std::unexpected(SysErr(errno));
  // A name of this copy's own beside the target, always a new file (never through a link, never one
  // that another copy writes).
  std::string tmp = target + ".nieuw-XXXXXX";
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.get() < 0) return std::unexpected(SysErr(errno));
  auto fail = [&](int err) -> base::Status {
    ::close(out.release());
    ::unlink(tmp.c_str());
    return std::unexpected(SysErr(err));
  };
  if (::fchmod(out.get(), 0755) != 0) return fail(errno);
  Sha256 h;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(source, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    if (!WriteAll(out.get(), buf.data(), static_cast<size_t>(n))) return fail(errno != 0 ? errno : EIO);
  }
  const auto want = h.Final();
  if (afterWrite) afterWrite(out.get());
  if (::fsync(out.get()) != 0) return fail(errno);
  // What will be installed is checked before it replaces the target.
  auto got = DigestOf(out.get());
  if (!got || *got != want) {
    ::close(out.release());
    ::unlink(tmp.c_str());
    return base::Fail("de gekopieerde exe wijkt af van het origineel");
  }
  if (::close(out.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(SysErr(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(SysErr(err));
  }
  Fd dir(::open(DirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

base::Result<std::array<uint8_t, 32>> fileSHA256(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(SysErr(errno));
  return DigestOf(fd.get());
}

bool isReparse(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode);
}

base::Status checkInstallDir(const std::string& path) {
  if (isReparse(path)) return base::Fail(fmt::format("{} is een koppeling naar een andere map; installatie afgebroken", path));
  return {};
}

base::Status createSecureDir(const std::string& path, std::string_view sddl) {
  auto prot = FromSDDL(sddl);
  if (!prot) return std::unexpected(prot.error());
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(SysErr(errno));
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(SysErr(errno));
  if (::fchown(fd.get(), prot->owner, 0) != 0) return std::unexpected(SysErr(errno));
  if (::fchmod(fd.get(), prot->mode) != 0) return std::unexpected(SysErr(errno));
  return {};
}

base::Status copyRegular(const std::string& source, const std::string& target, int64_t cap) {
  // Opened first and judged on what was opened: a link swapped in after a check by path could
  // otherwise be followed, and a named pipe would block the open.
  int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return base::Fail("geen gewoon bestand");
    return std::unexpected(SysErr(errno));
  }
  Fd in(fd);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(SysErr(errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("geen gewoon bestand");
  if (st.st_size > cap) return base::Fail(fmt::format("te groot ({} bytes)", st.st_size));
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(SysErr(errno));
  auto fail = [&](base::Error err) -> base::Status {
    ::close(out.release());
    ::unlink(target.c_str());
    return std::unexpected(std::move(err));
  };
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SysErr(errno));
    if (n == 0) break;
    total += n;
    if (total > cap) return fail(base::Error("te groot"));  // grew while it was read
    if (!WriteAll(out.get(), buf.data(), static_cast<size_t>(n))) return fail(SysErr(errno != 0 ? errno : EIO));
  }
  if (::close(out.release()) != 0) return std::unexpected(SysErr(errno));
  return {};
}

}  // namespace winhost
