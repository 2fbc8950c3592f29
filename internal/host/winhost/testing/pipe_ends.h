// Test support for the service's side of a helper: pipe ends on plain descriptors and a process
// that never ends by itself, so that a helperProc's readers run on pipes of the test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "internal/host/winhost/service/helperproc.h"

namespace winhost::testing {

// One end of a pipe, owning its descriptor.
class fdEnd final : public pipeEnd {
 public:
  explicit fdEnd(int fd) : fd_(fd) {}
  ~fdEnd() override { close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(std::strerror(errno));
    }
  }
  base::Status Write(std::span<const uint8_t> data) override {
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    return {};
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A pipe: the read end and the write end, each to be handed over or closed with the test.
struct fdPipe {
  int r = -1, w = -1;
  fdPipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) r = p[0], w = p[1];
  }
  ~fdPipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  std::unique_ptr<fdEnd> takeRead() { return std::make_unique<fdEnd>(std::exchange(r, -1)); }
  std::unique_ptr<fdEnd> takeWrite() { return std::make_unique<fdEnd>(std::exchange(w, -1)); }
};

// A process that runs until the test ends.
class idleProcess final : public processHandle {
 public:
  uint32_t pid() const override { return 4242; }
  void terminate() override {}
  int wait() override { return 0; }
};

}  // namespace winhost::testing
