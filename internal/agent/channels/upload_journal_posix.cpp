// The journal's records: one file each, written whole by the service, in a folder only it may write.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/channels/upload_journal.h"
#include "internal/base/smallfile.h"

namespace agent {

namespace {

constexpr std::string_view kRecordEnd = ".upl";
// A record is a few short lines; paths are at most 4096 bytes.
constexpr size_t kMaxRecord = 16384;

}  // namespace

std::string uploadJournal::add(const uploadRecord& r) const {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string key = fmt::format("{:016x}{}", rng(), kRecordEnd);
  const std::string path = dir_ + "/" + key;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  const std::string text = encodeUploadRecord(r);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || done != text.size()) {
    ::unlink(path.c_str());
    return {};
  }
  return key;
}

void uploadJournal::drop(const std::string& key) const {
  if (!key.empty()) ::unlink((dir_ + "/" + key).c_str());
}

void uploadJournal::clean() const {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  std::vector<std::string> keys;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() > kRecordEnd.size() && name.ends_with(kRecordEnd)) keys.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& key : keys) {
    const std::string path = dir_ + "/" + key;
    auto text = base::ReadSmallFile(path, kMaxRecord);
    if (text && text->size() <= kMaxRecord) {
      if (auto r = decodeUploadRecord(*text)) {
        // On a thread of its own under the user's identity, which it never gives back to other work.
        try {
          std::thread([&r] {
            auto t = tokenFor(ConsoleUser{.uid = r->uid, .gid = r->gid, .home = {}});
            if (t) (void)withIdentity(*t, [&r] { removeUploadLeftovers(r->trace); });
          }).join();
        } catch (const std::system_error&) {
          continue;  // tried again at the next start
        }
      }
    }
    ::unlink(path.c_str());
  }
}

}  // namespace agent
