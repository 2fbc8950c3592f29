// A download through the file service from a cached local file into a channel that empties at once
// (the host's own cost per byte), and one round trip of taking on the console user's identity for a
// file operation (a fresh thread and the switch there and back; needs root).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "internal/agent/channels/files_channel.h"
#include "internal/agent/channels/files_drives.h"
#include "internal/agent/channels/files_local.h"
#include "internal/agent/channels/user_files.h"

namespace agent {
namespace {

// A channel that takes every binary message at once and reports nothing buffered, so the session's
// drain never waits and the benchmark measures the host's own cost per byte.
struct emptyingChannel final : DataChannel {
  std::mutex mu;
  std::condition_variable cv;
  int ends = 0;
  std::string Label() const override { return "file"; }
  bool Ordered() const override { return true; }
  std::optional<int> MaxRetransmits() const override { return std::nullopt; }
  std::optional<int> MaxPacketLifetime() const override { return std::nullopt; }
  bool IsOpen() const override { return true; }
  bool IsClosed() const override { return false; }
  uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  base::Status SendText(std::string_view t) override {
    // Both "end" and "err" count, so a download that fails still wakes the loop instead of leaving
    // it waiting forever.
    if (t.find(R"("k":"end")") != std::string_view::npos || t.find(R"("k":"err")") != std::string_view::npos) {
      std::lock_guard g(mu);
      ++ends;
      cv.notify_all();
    }
    return {};
  }
  base::Status Send(std::span<const uint8_t> d) override {
    // Keeps the send from being optimized away while the bytes themselves are thrown off.
    benchmark::DoNotOptimize(d.data());
    return {};
  }
  void Close() override {}
  void SetHandlers(Handlers) override {}
};

// LocalFiles as a file system without roots.
struct localFS final : FileSystem {
  LocalFiles lf;
  base::Result<std::unique_ptr<FileWriter>> Create(std::string_view f, std::string_view n) override {
    return lf.Create(f, n);
  }
  base::Result<FileListing> List(std::string_view p) override { return lf.List(p); }
  base::Result<std::unique_ptr<FileReader>> Open(std::string_view p) override { return lf.Open(p); }
  std::vector<protocol::FileEntry> Roots() override { return {}; }
};

void BM_Download(benchmark::State& state) {
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/bm-files-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = tmpl;
  const int64_t size = state.range(0);
  {
    std::ofstream f(dir + "/data", std::ios::binary);
    std::string block(1 << 20, 'x');
    // Whole 1 MiB blocks until size is reached: 64 << 20 gives exactly 64 blocks.
    for (int64_t i = 0; i < size; i += static_cast<int64_t>(block.size())) f << block;
  }
  setDrive('B', dir);
  auto ch = std::make_shared<emptyingChannel>();
  std::stop_source done;
  // A null writer becomes a discarding one in the session's constructor; done is never stopped
  // here.
  fileSession s(std::make_shared<localFS>(), ch, nullptr, nullptr, done.get_token());
  s.start();
  int id = 0;
  // Ids start at 1 because the session takes a getID of 0 as no download running.
  for (auto _ : state) {
    s.handleText(R"({"k":"get","id":)" + std::to_string(++id) + R"(,"path":"B:\\data"})");
    std::unique_lock lk(ch->mu);
    // One end per request, so the count equals the latest id once this download has finished.
    ch->cv.wait(lk, [&] { return ch->ends == id; });
  }
  state.SetBytesProcessed(state.iterations() * size);
  setDrive('B', "");
  std::filesystem::remove_all(dir);
}
// Real time, because the download runs on the session's worker thread, not on this one.
BENCHMARK(BM_Download)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AsRoundTrip(benchmark::State& state) {
  // Switching to another user's identity takes an effective uid of 0.
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  UserFiles uf([]() -> base::Result<ConsoleUser> { return ConsoleUser{.uid = 65534, .gid = 65534, .home = "/"}; });
  for (auto _ : state) {
    // An empty operation, so only the thread and the identity switch there and back are timed.
    if (!uf.as([](const userToken&) {})) state.SkipWithError("identity not taken on");
  }
}
BENCHMARK(BM_AsRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace agent

BENCHMARK_MAIN();
