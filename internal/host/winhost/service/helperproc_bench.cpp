// The hop from the helper to the agent: encoded frames written on the status pipe, read and checked
// by the service's status reader, handed to the relay and taken with NextSample.
//   BM_StatusPipeFrames/<bytes>/<pipe size>: frames per second through the hop with a writer that
//     never pauses (pipe size 0: the system's default).
//   BM_StatusPipeLatency/<bytes>/<pipe size>: a frame every 1/30 s; the time from the start of its
//     write to NextSample's return, as median and 99th percentile in microseconds.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/host/hostcore/platform.h"
#include "internal/host/ipc/frame.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/service/helperproc.h"
#include "internal/host/winhost/service/hostplatform.h"
#include "internal/host/winhost/testing/pipe_ends.h"

namespace winhost {
namespace {

class readEnd final : public pipeEnd {
 public:
  explicit readEnd(int fd) : fd_(fd), r_(fd) {}
  ~readEnd() override { close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return r_.Read(buf); }
  base::Status Write(std::span<const uint8_t>) override { return base::Fail("read end"); }
  base::Status WriteWithin(std::span<const uint8_t>, base::Duration) override { return base::Fail("read end"); }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  ipc::FdReader r_;
};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A relay with video on, a helper on it whose status reader runs on a thread of its own, and the
// write end of its status pipe.
struct hop {
  explicit hop(int pipeSize) {
    dir = std::filesystem::temp_directory_path() / ("bm-hop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    log = std::shared_ptr<Log>(*OpenLogIn(dir.string(), base::SystemClock()));
    plat = std::make_shared<hostPlatform>(std::make_shared<hostcore::Platform>(hostcore::PlatformConfig{}));
    plat->Platform->StartVideo(0, 30, 2500);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    if (pipeSize > 0) (void)::fcntl(p[1], F_SETPIPE_SZ, pipeSize);
    wfd = p[1];
    h = std::make_shared<helperProc>(1, std::make_shared<testing::idleProcess>(), nullptr, log, plat);
    reader = std::thread([this, r = std::make_shared<readEnd>(p[0])] { h->readStatus(*r); });
  }
  ~hop() {
    ::close(wfd);
    reader.join();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::shared_ptr<Log> log;
  std::shared_ptr<hostPlatform> plat;
  std::shared_ptr<helperProc> h;
  int wfd = -1;
  std::thread reader;
};

void BM_StatusPipeFrames(benchmark::State& state) {
  hop hp(static_cast<int>(state.range(1)));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    ipc::FdWriter w(hp.wfd);
    ipc::Video v{33'333'333, true, std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A)};
    while (!stop.load(std::memory_order_relaxed) && ipc::WriteVideo(w, v)) {
    }
  });
  int64_t got = 0;
  for (auto _ : state) {
    auto s = hp.plat->Platform->NextSample(std::chrono::seconds(5));
    if (!s) {
      state.SkipWithError("no sample");
      break;
    }
    ++got;
  }
  stop = true;
  // Unblock a writer that waits on a full pipe.
  while (hp.plat->Platform->NextSample(std::chrono::milliseconds(50))) {
  }
  writer.join();
  state.SetItemsProcessed(got);
  state.SetBytesProcessed(got * state.range(0));
}
BENCHMARK(BM_StatusPipeFrames)
    ->ArgsProduct({{30'000, 250'000, 4 * 1024 * 1024 - 16}, {0, 1024 * 1024}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_StatusPipeLatency(benchmark::State& state) {
  hop hp(static_cast<int>(state.range(1)));
  std::vector<double> us;
  for (auto _ : state) {
    std::thread writer([&] {
      ipc::FdWriter w(hp.wfd);
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 150; ++i) {
        std::this_thread::sleep_until(start + i * std::chrono::microseconds(33'333));
        ipc::Video v{33'333'333, true, std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A)};
        const int64_t t = nowNs();
        std::memcpy(v.Data.data(), &t, sizeof t);
        (void)ipc::WriteVideo(w, v);
      }
    });
    for (int i = 0; i < 150; ++i) {
      auto s = hp.plat->Platform->NextSample(std::chrono::seconds(5));
      if (!s) break;
      int64_t t = 0;
      std::memcpy(&t, s->data.data(), sizeof t);
      us.push_back(static_cast<double>(nowNs() - t) / 1000.0);
    }
    writer.join();
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_StatusPipeLatency)
    ->ArgsProduct({{30'000, 250'000, 4 * 1024 * 1024 - 16}, {0, 1024 * 1024}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace winhost

BENCHMARK_MAIN();
