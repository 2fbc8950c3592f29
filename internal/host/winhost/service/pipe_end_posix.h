// One end of a helper's pipe on a plain descriptor, which it owns: reads and writes retried on
// interruption, errors named after the pipe, and a write that may be given a limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/host/winhost/service/helperproc.h"

namespace winhost {

class fdPipeEnd final : public pipeEnd {
 public:
  fdPipeEnd(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~fdPipeEnd() override { close(); }
  fdPipeEnd(const fdPipeEnd&) = delete;
  fdPipeEnd& operator=(const fdPipeEnd&) = delete;

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(fmt::format("read {}: {}", name_, std::strerror(errno)));
    }
  }
  base::Status Write(std::span<const uint8_t> data) override { return write(data, std::nullopt); }
  // The descriptor turns non-blocking at the first such write, so that a frame larger than the room in
  // the pipe goes in as room comes and the wait for it ends at the limit.
  base::Status WriteWithin(std::span<const uint8_t> data, base::Duration limit) override {
    return write(data, std::chrono::steady_clock::now() + limit);
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  base::Status write(std::span<const uint8_t> data, std::optional<std::chrono::steady_clock::time_point> until) {
    if (until && !nonBlocking_) {
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return base::Fail(failed("write"));
      nonBlocking_ = true;
    }
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Fail(failed("write"));
      int wait = -1;  // an unlimited write on a descriptor that a limited one made non-blocking
      if (until) {
        const auto left = *until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
          return base::Fail(base::Wrap(ErrPipeFull, fmt::format("write {}", name_)));
        }
        wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, wait) < 0 && errno != EINTR) return base::Fail(failed("poll"));
    }
    return {};
  }
  base::Error failed(std::string_view what) const {
    return base::Error(fmt::format("{} {}: {}", what, name_, std::strerror(errno)));
  }

  int fd_;
  const std::string name_;
  bool nonBlocking_ = false;
};

}  // namespace winhost
