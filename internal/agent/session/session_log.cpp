/*
 * Keeps an append-only log of session entries as JSON lines and removes entries older than a
 * retention period. SessionLog::Add stamps each entry, keeps the newest ones in memory, appends it
 * to the file, echoes a summary to an optional writer and then calls an optional hook. Pruning
 * streams the file through RunPass twice: the first pass only counts expired lines, the second
 * writes the kept lines to a sibling file that replaces the original by rename. openSessionLog
 * prunes before opening the file for appending, and SessionLog::Prune closes its descriptor first
 * and reopens afterwards, because the rename leaves any old descriptor on the replaced file. State
 * used by Add, Prune and Close is guarded by mu_.
 */
#include "internal/agent/session/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace agent {
namespace {

// Lines longer than this are no entry of ours: pruning keeps them without reading them as JSON.
constexpr size_t kMaxEntryLine = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr std::string_view kNewSuffix = ".nieuw";

// Builds an error of the form "<what> <path>: <strerror text>"; err is passed in because later
// calls may overwrite errno.
base::Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Owns one descriptor and closes it on destruction; Release hands ownership back to the caller, so
// the destructor no longer closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Loops because write may accept fewer bytes than asked; an EINTR retries, and any other error
// returns false with errno left set.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Creates dir and its missing parents with mode 0700.
bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  // An existing path counts as success only if it is a directory, so an existing regular file
  // makes this fail.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = dir.find_last_of('/');
  // Parents are created first by recursion; slash > 0 stops at a leading root, so "/a/b" recurses
  // to "/a" and never to "".
  if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash))) return false;
  // EEXIST is accepted so that a directory created by someone else between the stat and the mkdir
  // still counts as success.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Examples: "log" gives "", "/log" gives "/", and "a/b/log" gives "a/b"; MakeDirs treats "" as
// nothing to create.
std::string ParentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The one member that pruning reads; the rest of a line is not looked at.
struct TimeOnly {
  std::string time;
  static constexpr auto members = std::tuple{protocol::member("time", &TimeOnly::time)};
};

// Reads exactly n ASCII digits at pos into v; a short string or any non-digit gives false, so
// "2024-0x" fails on the month.
bool Digits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// An RFC 3339 date-time: 2006-01-02T15:04:05, optional fractional seconds, then Z or +hh:mm / -hh:mm.
std::optional<base::Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, min, sec;
  // The four-digit year is checked before the length; this is safe because Digits does its own
  // bounds check.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, min) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t from = i;
    // Each fractional digit is weighted by a falling power of ten: ".5" gives 500000000 ns. After
    // nine digits scale reaches 0, so further digits are accepted but add nothing.
    int32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nsec += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A dot with no digits after it, as in "…:05.Z", is rejected.
    if (i == from) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // Digits bounds-checks the hours, and the explicit i + 3 check makes sure the colon can be
    // read before the minutes are parsed.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // The offset is the signed number of seconds east of UTC, for example "+02:00" gives 7200.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  base::Time t = base::Time::FromCivil(year, month, day, hour, min, sec, nsec);
  // The civil time is read as if it were UTC and the offset is then subtracted, so 12:00:00+02:00
  // becomes 10:00:00 UTC.
  return base::Time::FromUnix(t.sec - offset, t.nsec);
}

// Nothing but white space, Unicode's included (no-break space, line separator and the like).
bool Blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = base::DecodeRune(s, i);
    // Invalid UTF-8 makes the line non-blank, so it goes on to Expired and is judged like any
    // other line.
    if (r == base::kRuneError || !u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE)) return false;
    i += n;
  }
  return true;
}

// Whether a line is an entry older than cutoff. Anything that cannot be read as an entry with an
// RFC 3339 time is kept.
bool Expired(std::string_view line, base::Time cutoff) {
  TimeOnly rec;
  // A lenient decode reads only "time"; a line that fails to decode is kept.
  if (!protocol::DecodeLenient(line, rec)) return false;
  const auto t = ParseRFC3339(rec.time);
  // A time that parses but is equal to the cutoff is not older than it, so that line is kept.
  return t && *t < cutoff;
}

// Reads the file line by line, with memory bounded by kMaxEntryLine however large the file or its
// lines. For every line, decide(line) gives whether to drop it (a blank line is dropped uncounted);
// kept lines, each followed by a line feed, go to out when out is not -1.
struct Pass {
  int removed = 0;
  bool writeFailed = false;
};
base::Result<Pass> RunPass(int in, int out, base::Time cutoff, const std::string& path) {
  Pass p;
  // Rewinds first because the same descriptor is read by both the counting pass and the writing
  // pass.
  if (::lseek(in, 0, SEEK_SET) < 0) return base::Fail(ErrnoError("lezen", path, errno));
  std::string line;
  bool longLine = false;  // the current line passed kMaxEntryLine and is being copied through
  auto emit = [&](std::string_view s) {
    // After the first failed write nothing more is written, but reading goes on so that removed
    // still counts the whole file.
    if (out >= 0 && !p.writeFailed && !WriteAll(out, s)) p.writeFailed = true;
  };
  auto endLine = [&] {
    // The head of an over-long line has already been emitted and the rest copied through, so only
    // its line feed remains; such a line is kept and never counted.
    if (longLine) {
      emit("\n");
    } else if (!Blank(line)) {
      if (Expired(line, cutoff)) {
        ++p.removed;
      } else {
        line.push_back('\n');
        emit(line);
      }
    }
    line.clear();
    longLine = false;
  };
  auto addPiece = [&](std::string_view piece) {
    if (longLine) {
      emit(piece);
      return;
    }
    line.append(piece);
    // Once the buffered part exceeds kMaxEntryLine, the line is kept unparsed and streamed, so
    // memory stays near kMaxEntryLine plus one chunk.
    if (line.size() > kMaxEntryLine) {
      longLine = true;
      emit(line);
      line.clear();
    }
  };
  std::string buf(kReadChunk, '\0');
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("lezen", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), size_t(n));
    any = true;
    for (;;) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        addPiece(chunk);
        break;
      }
      addPiece(chunk.substr(0, nl));
      endLine();
      chunk.remove_prefix(nl + 1);
    }
  }
  // Handles a final line without a line feed; it gets one on output. A file ending in a line feed
  // leaves line empty, so no extra line is added, and an empty file writes nothing.
  if (any && (longLine || !line.empty())) endLine();
  return p;
}

}  // namespace

base::Result<int> PruneSessionLogFile(const std::string& path, base::Time cutoff) {
  Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) {
    // A log that does not exist yet has nothing to remove.
    if (errno == ENOENT) return 0;
    return base::Fail(ErrnoError("openen", path, errno));
  }
  // A first pass only counts, so that a file with nothing to remove is left untouched.
  auto counted = RunPass(in.get(), -1, cutoff, path);
  if (!counted) return base::Fail(counted.error());
  // With nothing expired the file is not rewritten, so its contents, inode and timestamps stay as
  // they were.
  if (counted->removed == 0) return 0;

  const std::string tmp = path + std::string(kNewSuffix);
  // Always a new file, never through a link: a leftover of an earlier pass (or a planted link) is
  // removed first, and unlink removes a link, not its target.
  constexpr int kTmpFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int tmp_fd = ::open(tmp.c_str(), kTmpFlags, 0600);
  // Only one retry: the second open also uses O_EXCL, so if another process recreates the path in
  // between, the open fails rather than writing through it.
  if (tmp_fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) tmp_fd = ::open(tmp.c_str(), kTmpFlags, 0600);
  Fd out(tmp_fd);
  if (out.get() < 0) return base::Fail(ErrnoError("schrijven", tmp, errno));
  ::fchmod(out.get(), 0600);
  auto written = RunPass(in.get(), out.get(), cutoff, path);
  if (!written || written->writeFailed) {
    // errno is saved before close and unlink get a chance to change it.
    const int err = errno;
    out.Reset();
    ::unlink(tmp.c_str());
    if (!written) return base::Fail(written.error());
    return base::Fail(ErrnoError("schrijven", tmp, err));
  }
  // Close errors are checked because buffered write errors can first show up on close; the
  // temporary file is then discarded instead of renamed.
  if (::close(out.Release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(ErrnoError("schrijven", tmp, err));
  }
  // rename replaces path in one step, so readers see either the old file or the complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(ErrnoError("hernoemen", tmp, err));
  }
  return written->removed;
}

SessionLog::SessionLog(std::shared_ptr<Writer> out, const base::Clock& clock)
    : out_(std::move(out)), clock_(&clock) {}

SessionLog::~SessionLog() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status SessionLog::OpenFileLocked() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(ErrnoError("openen", path_, errno));
  fd_ = fd;
  struct stat st {};
  // size_ starts from the current file length, so the cap check in Add also counts entries written
  // before this process started.
  size_ = ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
  return {};
}

void SessionLog::WriteLocked(std::string_view bytes) {
  // A failed write is not reported: the entry still reaches memory, console and hook. Only what
  // reached the file counts towards its size.
  std::string_view rest = bytes;
  // Unlike WriteAll, this stops at the first error and keeps no flag; bytes already written still
  // count towards size_.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    size_ += n;
    rest.remove_prefix(size_t(n));
  }
}

void SessionLog::SetHook(Hook hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

void SessionLog::Add(LogEntry e) {
  Hook hook;
  {
    std::lock_guard lk(mu_);
    // The time is set under the lock, so entries in memory and in the file appear in the order of
    // their timestamps.
    e.Time = clock_->Now().RFC3339();
    if (e.Mode.empty()) e.Mode = kModeAttended;
    // Memory holds at most kSessionLogMemory entries; the oldest is dropped first.
    if (entries_.size() >= kSessionLogMemory) entries_.pop_front();
    entries_.push_back(e);

    const std::string line = protocol::ToJSON(e);
    if (fd_ >= 0) {
      // Only refused entries are held back at the cap, and other outcomes are still appended. The
      // first refused entry over the cap writes one marker in its place, and full_ suppresses
      // further markers until Prune brings the size back under the cap.
      if (size_ + int64_t(line.size()) >= kSessionLogCap && e.Outcome == kOutcomeRefused) {
        if (!full_) {
          full_ = true;
          LogEntry marker;
          marker.Time = e.Time;
          marker.Mode = e.Mode;
          marker.Outcome = kOutcomeRefused;
          marker.Reason = kLogFullReason;
          marker.Detail = kLogFullDetail;
          WriteLocked(protocol::ToJSON(marker) + "\n");
        }
      } else {
        WriteLocked(line + "\n");
      }
    }

    if (out_) {
      std::string text = fmt::format("[logboek] {} {}", e.Time, e.Outcome);
      if (!e.Operator.empty()) text += fmt::format(" operator={} sleutel={}", e.Operator, base::Quote(e.Credential));
      if (!e.Reason.empty()) text += fmt::format(" reden={} ({})", e.Reason, e.Check);
      if (!e.Duration.empty()) text += fmt::format(" duur={}", e.Duration);
      text += '\n';
      out_->Write(text);
    }
    hook = hook_;
  }
  // The hook gets a copy taken under the lock but runs after mu_ is released, so it can call
  // Entries or Add without holding the lock.
  if (hook) hook(e);
}

SessionLog::Pruned SessionLog::Prune() {
  std::lock_guard lk(mu_);
  // Does nothing if the log was never opened or has already been closed.
  if (path_.empty() || fd_ < 0) return {};
  ::close(fd_);
  fd_ = -1;
  Pruned res;
  auto pruned = PruneSessionLogFile(path_, clock_->Now().Add(-kSessionLogRetention));
  if (pruned) {
    res.removed = *pruned;
  } else {
    res.err = pruned.error();
  }
  // The file is reopened even when pruning failed; an open failure replaces any pruning error in
  // res.err and leaves fd_ at -1, which turns later Add and Prune calls into no-ops for the file.
  if (auto st = OpenFileLocked(); !st) {
    res.err = st.error();
    return res;
  }
  if (size_ < kSessionLogCap) full_ = false;
  return res;
}

base::Status SessionLog::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  // fd_ is cleared before close, so a failed close is not retried by a later call or by the
  // destructor.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::Fail(ErrnoError("sluiten", path_, errno));
  return {};
}

std::vector<LogEntry> SessionLog::Entries() const {
  std::lock_guard lk(mu_);
  return {entries_.begin(), entries_.end()};
}

std::unique_ptr<SessionLog> openSessionLog(std::string path, std::shared_ptr<Writer> out, const base::Clock& clock) {
  auto log = std::make_unique<SessionLog>(out, clock);
  if (path.empty()) return log;
  auto say = [&](const std::string& text) {
    if (out) out->Write(text);
  };
  // Pruning runs before the file is opened, so the rename cannot leave this log holding the
  // replaced file.
  auto pruned = PruneSessionLogFile(path, clock.Now().Add(-kSessionLogRetention));
  if (!pruned) {
    say(fmt::format("Let op: het logboek {} is niet opgeschoond: {}\n", path, pruned.error().Text()));
  } else if (*pruned > 0) {
    say(fmt::format("{} regels ouder dan de bewaartermijn uit het logboek verwijderd.\n", *pruned));
  }
  // OpenFileLocked expects mu_ to be held, although no other thread can have the log yet.
  std::lock_guard lk(log->mu_);
  log->path_ = path;
  if (!MakeDirs(ParentDir(path)) || !log->OpenFileLocked()) {
    say(fmt::format("Let op: het logboek {} is niet te openen; sessies worden alleen hier getoond.\n", path));
    // Clearing path_ makes Prune a no-op, and without a descriptor Add still keeps entries in
    // memory and echoes them to out.
    log->path_.clear();
  }
  return log;
}

}  // namespace agent
