// The terminal's output path: a shell that prints without end into a channel that empties at once, so
// only the pump's reading and sending is measured (bytes per second through the channel).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/agent/channels/term.h"

namespace agent {
namespace {

// A channel whose every message is taken at once.
class drainingChannel final : public DataChannel {
 public:
  std::string Label() const override { return "term"; }
  bool Ordered() const override { return true; }
  std::optional<int> MaxRetransmits() const override { return std::nullopt; }
  std::optional<int> MaxPacketLifetime() const override { return std::nullopt; }
  bool IsOpen() const override { return true; }
  bool IsClosed() const override { return false; }
  uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  base::Status SendText(std::string_view t) override {
    if (t.find("\"exit\"") != std::string_view::npos) exited = true;
    return {};
  }
  base::Status Send(std::span<const uint8_t> d) override {
    bytes += d.size();
    return {};
  }
  void Close() override {}
  void SetHandlers(Handlers) override {}
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> exited{false};
};

void BM_TermOutput(benchmark::State& state) {
  auto ch = std::make_shared<drainingChannel>();
  std::stop_source end;
  auto s = newTermSession(LocalTerm(), ch, nullptr, nullptr, end.get_token());
  s->handleText(R"({"k":"open","cols":200,"rows":50})");
  const std::string yes = "exec yes 0123456789012345678901234567890123456789012345678901234567890123456789\r";
  s->handleBinary(std::span(reinterpret_cast<const uint8_t*>(yes.data()), yes.size()));
  while (ch->bytes.load() < (1u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint64_t start = ch->bytes.load();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  state.SetBytesProcessed(static_cast<int64_t>(ch->bytes.load() - start));
  s->handleText(R"({"k":"close"})");
}
BENCHMARK(BM_TermOutput)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace agent

BENCHMARK_MAIN();
