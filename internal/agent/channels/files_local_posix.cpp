// Local files on this system: drive-letter paths become system paths only at the system call.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>

#include "internal/agent/channels/files_drives.h"
#include "internal/agent/channels/files_local.h"
#include "internal/base/format.h"
#include "internal/protocol/checks.h"

namespace agent {

namespace {

// An fd closed on every way out.
class fdHolder {
 public:
  explicit fdHolder(int fd = -1) : fd_(fd) {}
  fdHolder(fdHolder&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fdHolder& operator=(fdHolder&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~fdHolder() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Opens without blocking on a FIFO and without taking a terminal as the controlling one; the caller
// judges the type with fstat before reading.
base::Result<fdHolder> openPath(std::string_view clean, struct stat& st) {
  auto sys = systemPath(clean);
  if (!sys) return base::Fail(sys.error());
  fdHolder fd(::open(sys->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(fileSysError(errno, "open"));
  if (::fstat(fd.get(), &st) != 0) return base::Fail(fileSysError(errno, "stat"));
  return fd;
}

bool listableName(std::string_view name) {
  // Windows refuses backslashes and colons in names; here they would make the listed name a different path.
  return protocol::ValidFilePathText(name) && name.size() <= kMaxFileNameBytes &&
         name.find_first_of("\\:") == std::string_view::npos;
}

class localReader final : public FileReader {
 public:
  localReader(fdHolder fd, std::string name, int64_t size) : fd_(std::move(fd)), name_(std::move(name)), size_(size) {}
  base::Status Close() override {
    const int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) return base::Fail(fileSysError(errno, "close"));
    return {};
  }
  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    const int64_t left = size_ - got_;
    if (left <= 0 || buf.empty()) return 0;
    if (fd_.get() < 0) return base::Fail(fileSysError(EBADF, "read"));
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    ssize_t n;
    do {
      n = ::read(fd_.get(), buf.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(fileSysError(errno, "read"));
    got_ += n;
    return static_cast<size_t>(n);
  }

 private:
  fdHolder fd_;
  const std::string name_;
  const int64_t size_;
  int64_t got_ = 0;
};

std::string randomTempName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return ".brindlemark-" + base::HexInt(rng()).substr(2) + ".deel";
}

// The data goes into an unnamed file (or, where the file system has none, a hidden named one) in the
// target folder; the reported name is held by an empty file until Commit moves the data onto it.
// Write, Commit and Abort are serialised, so no descriptor is closed while a write uses it. A writer
// dropped without Commit or Abort only closes its files: it removes nothing under a name.
class localWriter final : public FileWriter {
 public:
  localWriter(fdHolder dir, fdHolder data, std::string tmp, std::string name)
      : dir_(std::move(dir)), data_(std::move(data)), tmp_(std::move(tmp)), name_(std::move(name)) {}

  std::string Name() const override { return name_; }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard g(mu_);
    if (data_.get() < 0) return base::Fail(fileSysError(EBADF, "write"));
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(data_.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fileSysError(errno, "write"));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  base::Status Commit() override {
    std::lock_guard g(mu_);
    if (data_.get() < 0) return base::Fail(fileSysError(EBADF, "commit"));
    if (tmp_.empty()) {
      // Give the unnamed file a hidden name first: only a named file can be moved over the reservation.
      const std::string self = "/proc/self/fd/" + std::to_string(data_.get());
      for (int i = 0; i < 8 && tmp_.empty(); ++i) {
        std::string t = randomTempName();
        if (::linkat(AT_FDCWD, self.c_str(), dir_.get(), t.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          tmp_ = std::move(t);
        } else if (errno != EEXIST) {
          return base::Fail(fileSysError(errno, "link"));
        }
      }
      if (tmp_.empty()) return base::Fail(fileSysError(EEXIST, "link"));
    }
    if (::renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) != 0) {
      return base::Fail(fileSysError(errno, "rename"));
    }
    tmp_.clear();
    const int fd = data_.release();
    dir_.reset();
    if (::close(fd) != 0) return base::Fail(fileSysError(errno, "close"));
    return {};
  }

  void Abort() override {
    std::lock_guard g(mu_);
    if (dir_.get() < 0) return;
    data_.reset();
    if (!tmp_.empty()) ::unlinkat(dir_.get(), tmp_.c_str(), 0);
    ::unlinkat(dir_.get(), name_.c_str(), 0);
    dir_.reset();
  }

 private:
  std::mutex mu_;
  fdHolder dir_;
  fdHolder data_;
  std::string tmp_;  // the data's own name; empty for an unnamed file
  const std::string name_;
};

}  // namespace

base::Result<FileListing> LocalFiles::List(std::string_view path) const {
  auto clean = checkLocalPath(path);
  if (!clean) return base::Fail(clean.error());
  struct stat st{};
  auto fd = openPath(*clean, st);
  if (!fd) return base::Fail(fd.error());
  if (!S_ISDIR(st.st_mode)) return base::Fail(errBadPath());
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return base::Fail(fileSysError(errno, "opendir"));
  fd->release();
  const int dfd = ::dirfd(dir);

  FileListing out{.path = *clean, .parent = parentOfPath(*clean)};
  while (true) {
    errno = 0;
    const dirent* de = ::readdir(dir);
    if (!de) break;  // the end, or a read error: what was gathered is the listing
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    if (out.entries.size() >= kMaxListEntries) {
      out.cut = true;
      break;
    }
    if (!listableName(name)) continue;
    struct stat es{};
    if (::fstatat(dfd, de->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    protocol::FileEntry e{.N = std::string(name), .M = es.st_mtim.tv_sec};
    if (S_ISLNK(es.st_mode)) {
      struct stat ts{};
      if (::fstatat(dfd, de->d_name, &ts, 0) != 0) continue;
      es.st_mode = ts.st_mode;
      es.st_size = ts.st_size;
    }
    if (S_ISDIR(es.st_mode)) {
      e.D = true;
    } else if (S_ISREG(es.st_mode)) {
      e.S = es.st_size;
    } else {
      continue;
    }
    out.entries.push_back(std::move(e));
  }
  ::closedir(dir);
  sortFileEntries(out.entries);
  return out;
}

base::Result<std::unique_ptr<FileReader>> LocalFiles::Open(std::string_view path) const {
  auto clean = checkLocalPath(path);
  if (!clean) return base::Fail(clean.error());
  struct stat st{};
  auto fd = openPath(*clean, st);
  if (!fd) return base::Fail(fd.error());
  if (!S_ISREG(st.st_mode)) return base::Fail(errNotRegular());
  if (st.st_size > kMaxFileSize) return base::Fail(errTooBig());
  std::string name = clean->substr(clean->rfind('\\') + 1);
  if (!protocol::ValidFileName(name)) name = "bestand";
  return std::make_unique<localReader>(std::move(*fd), std::move(name), static_cast<int64_t>(st.st_size));
}

base::Result<std::unique_ptr<FileWriter>> LocalFiles::Create(std::string_view folder, std::string_view name) const {
  auto clean = checkLocalPath(folder);
  if (!clean) return base::Fail(clean.error());
  if (!protocol::ValidFileName(name)) return base::Fail(errBadPath());
  struct stat st{};
  auto dir = openPath(*clean, st);
  if (!dir) return base::Fail(dir.error());
  if (!S_ISDIR(st.st_mode)) return base::Fail(errBadPath());

  std::string taken;
  for (int i = 0; i < kMaxNameTries && taken.empty(); ++i) {
    std::string n = numberedName(name, i);
    if (n.size() > kMaxFileNameBytes) return base::Fail(errBadPath());
    // Exclusive creation never follows a link, a dangling one included.
    const int fd = ::openat(dir->get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      taken = std::move(n);
    } else if (errno != EEXIST) {
      return base::Fail(fileSysError(errno, "create"));
    }
  }
  if (taken.empty()) return base::Fail(errNoFreeName());

  fdHolder data(::openat(dir->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  std::string tmp;
  if (data.get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    for (int i = 0; i < 8 && data.get() < 0; ++i) {
      tmp = randomTempName();
      data = fdHolder(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
      if (data.get() < 0 && errno != EEXIST) break;
    }
  }
  if (data.get() < 0) {
    const int e = errno;
    ::unlinkat(dir->get(), taken.c_str(), 0);
    return base::Fail(fileSysError(e, "create"));
  }
  return std::make_unique<localWriter>(std::move(*dir), std::move(data), std::move(tmp), std::move(taken));
}

}  // namespace agent
