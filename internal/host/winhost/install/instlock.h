// One installation or removal at a time on the machine: two at once would stop, copy and rebuild the
// same things under each other.
#pragma once

#include "internal/base/error.h"

namespace winhost {

// What a second installation says while the first one runs.
inline constexpr char kInstallBusy[] =
    "er loopt al een andere installatie van Brindlemark Host; probeer het opnieuw als die klaar is";

// Held while it lives.
class installLock {
 public:
  installLock() = default;
  explicit installLock(int fd) : fd_(fd) {}
  installLock(installLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  installLock& operator=(installLock&& o) noexcept;
  installLock(const installLock&) = delete;
  installLock& operator=(const installLock&) = delete;
  ~installLock();

 private:
  int fd_ = -1;
};

// Takes the machine's installation lock without waiting: kInstallBusy while another process holds it.
// On this platform it is a lock file that only the administrators can open ("Brindlemark-installatie"
// in the program-data folder, owner only), never followed through a link.
base::Result<installLock> lockInstallation();

}  // namespace winhost
