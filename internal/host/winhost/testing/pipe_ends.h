// Test support for the service's side of a helper: pipe ends on plain descriptors and a process
// that never ends by itself, so that a helperProc's readers run on pipes of the test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>

#include "internal/host/winhost/service/helperproc.h"
#include "internal/host/winhost/service/pipe_end_posix.h"

namespace winhost::testing {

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
  std::unique_ptr<fdPipeEnd> takeRead() { return std::make_unique<fdPipeEnd>(std::exchange(r, -1), "test pipe"); }
  std::unique_ptr<fdPipeEnd> takeWrite() { return std::make_unique<fdPipeEnd>(std::exchange(w, -1), "test pipe"); }
};

// A process that runs until the test ends; it counts the calls to end it.
class idleProcess final : public processHandle {
 public:
  uint32_t pid() const override { return 4242; }
  void terminate() override { terminated.fetch_add(1); }
  int wait() override { return 0; }
  std::atomic<int> terminated{0};
};

}  // namespace winhost::testing
