// One end of a helper's pipe on a plain descriptor, which it owns: reads and writes retried on
// interruption, errors named after the pipe.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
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
  base::Status Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("write {}: {}", name_, std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  const std::string name_;
};

}  // namespace winhost
