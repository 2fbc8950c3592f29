// Named mutexes as flock(2) on a lock file in the key folder: "Global\" names lock in the machine key
// folder, "Local\" names in the user's. The kernel drops the lock of a process that dies, which is
// what an abandoned mutex is; it is then simply acquired.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "internal/host/devkey/keyfolder.h"
#include "internal/host/devkey/named_mutex.h"

namespace devkey {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

base::Error errnoError(int err) { return base::Error(std::strerror(err)); }

}  // namespace

base::Result<std::unique_ptr<NamedMutex>> NamedMutex::Create(std::u16string_view name) {
  bool machine;
  std::u16string_view rest;
  if (name.starts_with(u"Global\\")) {
    machine = true;
    rest = name.substr(7);
  } else if (name.starts_with(u"Local\\")) {
    machine = false;
    rest = name.substr(6);
  } else {
    return base::Fail("ongeldige naam");
  }
  std::string file;
  for (char16_t c : rest) {
    // The rest of the name becomes a file name: keep it to plain characters.
    bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
                 c == u'_' || c == u'.';
    if (!plain) return base::Fail("ongeldige naam");
    file.push_back(static_cast<char>(c));
  }
  if (file.empty() || file.front() == '.') return base::Fail("ongeldige naam");
  std::string folder;
  if (int err = EnsureKeyFolder(machine, &folder); err != 0) return base::Fail(errnoError(err));
  std::string path = folder + "/" + file + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(errnoError(errno));
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd));
}

NamedMutex::~NamedMutex() { ::close(static_cast<int>(handle_)); }

base::Result<NamedMutex::Wait> NamedMutex::WaitFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return Wait::kAcquired;
    if (errno != EWOULDBLOCK && errno != EINTR) return base::Fail(errnoError(errno));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Wait::kTimeout;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
}

void NamedMutex::Release() { ::flock(static_cast<int>(handle_), LOCK_UN); }

}  // namespace devkey
