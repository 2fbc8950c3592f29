// Local files on this system: drive-letter paths become system paths only at the system call.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "internal/agent/channels/files_drives.h"
#include "internal/agent/channels/files_local.h"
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

// Whether the entry name in dir is the file dev:ino (never following a link).
bool isFile(int dir, const std::string& name, uint64_t dev, uint64_t ino, struct stat* out = nullptr) {
  struct stat st{};
  if (name.empty() || ino == 0 || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (out) *out = st;
  return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

// Whether the reserved name still holds the upload's empty file, and nothing has been done to it: no
// write, no truncation, no new link or name, no change of owner or rights.
bool holdsReservation(int dir, const uploadTrace& t) {
  struct stat st{};
  return isFile(dir, t.name, t.dev, t.ino, &st) && st.st_size == 0 && st.st_ctim.tv_sec == t.ctimeSec &&
         st.st_ctim.tv_nsec == t.ctimeNsec;
}

// Removes the upload's own files from dir: the data under its hidden name, the reservation there when an
// exchange at Commit was cut short, and the unchanged reservation under its name.
void removeOwn(int dir, const uploadTrace& t) {
  struct stat st{};
  if (isFile(dir, t.tmp, t.dev, t.tmpIno) || (isFile(dir, t.tmp, t.dev, t.ino, &st) && st.st_size == 0)) {
    ::unlinkat(dir, t.tmp.c_str(), 0);
  }
  if (holdsReservation(dir, t)) ::unlinkat(dir, t.name.c_str(), 0);
}

const base::Error& errNameTaken() {
  static const base::Error e = base::Wrap(FileError{std::string(filecode::kExists)}.Err(), "de naam is intussen gebruikt");
  return e;
}

// The data goes into a file without a name (or, where the file system has none, a hidden named one) in
// the target folder; the reported name is held by an empty file, kept open so that its number cannot go
// to another file. Write, Commit and Abort are serialised, so no descriptor is closed while a write uses
// it. A writer dropped without Commit or Abort only closes its files: it removes nothing under a name.
class localWriter final : public localUpload {
 public:
  localWriter(fdHolder dir, fdHolder held, fdHolder data, uploadTrace t, bool named)
      : dir_(std::move(dir)), held_(std::move(held)), data_(std::move(data)), t_(std::move(t)), named_(named) {}

  const uploadTrace& Trace() const override { return t_; }
  std::string Name() const override { return t_.name; }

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
    if (!named_) {
      // Only a file with a name can be exchanged with the reservation: the data takes its hidden name.
      const std::string self = "/proc/self/fd/" + std::to_string(data_.get());
      if (::linkat(AT_FDCWD, self.c_str(), dir_.get(), t_.tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return base::Fail(fileSysError(errno, "link"));
      }
      named_ = true;
    }
    if (!holdsReservation(dir_.get(), t_)) return base::Fail(errNameTaken());
    if (::renameat2(dir_.get(), t_.tmp.c_str(), dir_.get(), t_.name.c_str(), RENAME_EXCHANGE) == 0) {
      if (!isFile(dir_.get(), t_.tmp, t_.dev, t_.ino)) {
        // Something else took the name between the look and the exchange: it gets its name back.
        ::renameat2(dir_.get(), t_.tmp.c_str(), dir_.get(), t_.name.c_str(), RENAME_EXCHANGE);
        return base::Fail(errNameTaken());
      }
      ::unlinkat(dir_.get(), t_.tmp.c_str(), 0);
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      // A file system without the exchange: the data moves over the reservation, unchanged a moment ago.
      if (::renameat(dir_.get(), t_.tmp.c_str(), dir_.get(), t_.name.c_str()) != 0) {
        return base::Fail(fileSysError(errno, "rename"));
      }
    } else {
      return base::Fail(fileSysError(errno, "rename"));
    }
    const int fd = data_.release();
    held_.reset();
    dir_.reset();
    if (::close(fd) != 0) return base::Fail(fileSysError(errno, "close"));
    return {};
  }

  void Abort() override {
    std::lock_guard g(mu_);
    if (dir_.get() < 0) return;
    data_.reset();
    removeOwn(dir_.get(), t_);
    held_.reset();
    dir_.reset();
  }

 private:
  std::mutex mu_;
  fdHolder dir_;
  fdHolder held_;  // the reservation
  fdHolder data_;
  const uploadTrace t_;
  bool named_;  // the data has its hidden name
};

// An open folder's entries as readdir gives them; closes the folder when it goes.
class dirReading final : public folderReading {
 public:
  explicit dirReading(DIR* dir) : dir_(dir), fd_(::dirfd(dir)) {}
  ~dirReading() override { ::closedir(dir_); }
  dirReading(const dirReading&) = delete;
  dirReading& operator=(const dirReading&) = delete;

  base::Result<std::optional<std::string>> Next() override {
    while (true) {
      errno = 0;
      const dirent* de = ::readdir(dir_);
      if (!de) {
        // The end leaves errno alone; a failed read (EIO, EACCES from a network share) sets it.
        if (errno != 0) return base::Fail(fileSysError(errno, "readdir"));
        return std::optional<std::string>{};
      }
      const std::string_view name = de->d_name;
      if (name != "." && name != "..") return std::optional<std::string>(name);
    }
  }

  std::optional<protocol::FileEntry> Entry(const std::string& name) override {
    if (!listableName(name)) return std::nullopt;
    struct stat es{};
    if (::fstatat(fd_, name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    protocol::FileEntry e{.N = name, .M = es.st_mtim.tv_sec};
    if (S_ISLNK(es.st_mode)) {
      struct stat ts{};
      if (::fstatat(fd_, name.c_str(), &ts, 0) != 0) return std::nullopt;
      es.st_mode = ts.st_mode;
      es.st_size = ts.st_size;
    }
    if (S_ISDIR(es.st_mode)) {
      e.D = true;
    } else if (S_ISREG(es.st_mode)) {
      e.S = es.st_size;
    } else {
      return std::nullopt;
    }
    return e;
  }

 private:
  DIR* const dir_;
  const int fd_;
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
  dirReading reading(dir);
  std::string parent = parentOfPath(*clean);
  return listReading(reading, std::move(*clean), std::move(parent));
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

base::Result<std::unique_ptr<localUpload>> LocalFiles::Create(std::string_view folder, std::string_view name) const {
  auto clean = checkLocalPath(folder);
  if (!clean) return base::Fail(clean.error());
  if (!protocol::ValidFileName(name)) return base::Fail(errBadPath());
  struct stat st{};
  auto dir = openPath(*clean, st);
  if (!dir) return base::Fail(dir.error());
  if (!S_ISDIR(st.st_mode)) return base::Fail(errBadPath());

  uploadTrace t;
  if (auto sys = systemPath(*clean)) t.folder = std::move(*sys);
  fdHolder held;
  for (int i = 0; i < kMaxNameTries && held.get() < 0; ++i) {
    std::string n = numberedName(name, i);
    if (n.size() > kMaxFileNameBytes) return base::Fail(errBadPath());
    // Exclusive creation never follows a link, a dangling one included.
    held = fdHolder(::openat(dir->get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
    if (held.get() >= 0) {
      t.name = std::move(n);
    } else if (errno != EEXIST) {
      return base::Fail(fileSysError(errno, "create"));
    }
  }
  if (held.get() < 0) return base::Fail(errNoFreeName());
  struct stat hs{};
  if (::fstat(held.get(), &hs) != 0) {
    const int e = errno;
    ::unlinkat(dir->get(), t.name.c_str(), 0);  // just made, and not yet told to anyone
    return base::Fail(fileSysError(e, "stat"));
  }
  t.dev = hs.st_dev;
  t.ino = hs.st_ino;
  t.ctimeSec = hs.st_ctim.tv_sec;
  t.ctimeNsec = hs.st_ctim.tv_nsec;

  t.tmp = uploadTempName();
  bool named = false;
  fdHolder data(::openat(dir->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (data.get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    for (int i = 0; i < 8 && data.get() < 0; ++i) {
      if (i > 0) t.tmp = uploadTempName();
      data = fdHolder(::openat(dir->get(), t.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
      if (data.get() < 0 && errno != EEXIST) break;
    }
    named = data.get() >= 0;
  }
  struct stat ds{};
  if (data.get() < 0 || ::fstat(data.get(), &ds) != 0) {
    const int e = errno;
    data.reset();
    removeOwn(dir->get(), t);
    return base::Fail(fileSysError(e, "create"));
  }
  t.tmpIno = ds.st_ino;
  return std::make_unique<localWriter>(std::move(*dir), std::move(held), std::move(data), std::move(t), named);
}

std::string uploadTempName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".brindlemark-{:016x}.deel", rng());
}

void removeUploadLeftovers(const uploadTrace& t) {
  fdHolder dir(::open(t.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || st.st_dev != t.dev) return;
  removeOwn(dir.get(), t);
}

}  // namespace agent
