#include "internal/host/winhost/logs/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/host/hostcore/clean.h"
#include "internal/host/winhost/system/folders.h"

namespace winhost {

namespace {

// Never through a link: whoever could plant one in the folder would have the service write to a
// file of their choosing.
int OpenAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string LocalStamp(base::Time t) {
  const time_t sec = static_cast<time_t>(t.sec);
  struct tm tm {};
  if (::localtime_r(&sec, &tm) == nullptr) return "0000-00-00 00:00:00";
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Log::Log(std::string path, int fd, int64_t size, const base::Clock& clock)
    : path_(std::move(path)), f_(fd), size_(size), clock_(clock) {}

Log::~Log() { Close(); }

void Log::Close() {
  std::lock_guard g(mu_);
  if (f_ >= 0) ::close(f_);
  f_ = -1;
}

void Log::Print(std::string_view text) {
  // Cleaning happens before the lock, so a slow caller never holds up the others; the time is read
  // under it, so that the lines stand in the order of their times.
  const std::string cleaned = hostcore::Clean(text);

  std::lock_guard g(mu_);
  if (f_ < 0) return;
  std::string line = LocalStamp(clock_.Now());
  line += ' ';
  line += cleaned;
  line += '\n';
  if (size_ > kLogRotateAbove) {
    ::close(f_);
    f_ = -1;
    (void)std::rename(path_.c_str(), (path_ + ".1").c_str());  // a failed rename is ignored
    f_ = OpenAppend(path_);
    if (f_ < 0) return;  // closed for the rest of the process; this line is lost
    size_ = 0;
  }
  ssize_t n = ::write(f_, line.data(), line.size());
  if (n > 0) size_ += n;
}

base::Result<std::unique_ptr<Log>> OpenLogIn(const std::string& dir, const base::Clock& clock) {
  if (auto st = createPrivateDir(dir); !st) return std::unexpected(st.error());
  std::string path = dir + "/host.log";
  int fd = OpenAppend(path);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return std::unique_ptr<Log>(new Log(std::move(path), fd, size, clock));
}

base::Result<std::unique_ptr<Log>> OpenLog() { return OpenLogIn(LogDir(), base::SystemClock()); }

}  // namespace winhost
