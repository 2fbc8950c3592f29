#include "internal/agent/winplat/platform.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "internal/agent/winplat/capturer.h"
#include "internal/agent/winplat/encoder.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/sysinfo.h"
#include "internal/base/thread.h"

namespace winplat {
namespace {

// Logical processors available to the process, counted once at start-up.
const int kLogicalProcessors = sysinfo::ActiveProcessorCount();

std::atomic<int> escWatchSliceMs{1000};

std::shared_ptr<agent::Chan<agent::Signal>>& EscQueue() {
  static auto q = std::make_shared<agent::Chan<agent::Signal>>(1);
  return q;
}

// Waits for Esc releases in slices and queues one signal per release, dropping it when one is
// already waiting. Runs from the first BlockInput that can make its thread until the process ends.
class EscWatcher {
 public:
  EscWatcher() { zv_block_wait(0); }  // the native blocking state exists before, and so outlives, the thread

  // Starts the thread unless it runs; the system's reason when it cannot be made.
  base::Status start() {
    std::lock_guard g(mu_);
    if (thread_.joinable()) return {};
    auto t = base::StartThread([q = EscQueue()](std::stop_token st) {
      while (!st.stop_requested()) {
        if (zv_block_wait(escWatchSliceMs.load()) == 1) q->TrySend(agent::Signal{});
      }
    });
    if (!t) return std::unexpected(t.error());
    thread_ = std::move(*t);
    return {};
  }

 private:
  std::mutex mu_;
  std::jthread thread_;
};

}  // namespace

std::optional<int> ParseBounded(std::string_view text, int lo, int hi) {
  size_t i = 0;
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); i++) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > int64_t{1} << 40) return std::nullopt;  // far outside any range asked for
  }
  if (neg) v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

void SetEscWatchSlice(std::chrono::milliseconds slice) { escWatchSliceMs = static_cast<int>(slice.count()); }

std::unique_ptr<Platform> New() {
  zv_init_dpi();
  zv_monitor_refresh();
  std::unique_ptr<Platform> p(new Platform);
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string_view(v ? v : "");
  };
  if (auto v = ParseBounded(env(kEnvCpuUsed), -16, 16)) p->cpuUsed_ = *v;
  if (auto v = ParseBounded(env(kEnvStatic), 0, 10000)) p->staticTh_ = *v;
  return p;
}

std::vector<protocol::Monitor> Platform::Monitors() {
  std::lock_guard lk(mu_);
  int n = zv_monitor_refresh();
  std::vector<protocol::Monitor> out;
  for (int i = 0; i < n; i++) {
    int x = 0, y = 0, w = 0, h = 0, primary = 0;
    if (zv_monitor_info(i, &x, &y, &w, &h, &primary)) out.push_back(protocol::Monitor{i, w, h, primary != 0});
  }
  return out;
}

base::Result<std::unique_ptr<agent::Capturer>> Platform::NewCapturer(int index) {
  zv_capture* c = nullptr;
  int code = 0;
  {
    std::lock_guard lk(mu_);
    zv_monitor_refresh();
    c = zv_capture_open(index, &code);
  }
  if (!c) return base::Fail(fmt::format("opname van scherm {} niet te openen (code {})", index, code));
  auto cap = std::make_unique<capturer>(c);
  int w = 0, h = 0;
  zv_capture_size(c, &w, &h);
  fmt::print(stdout, "Opname gestart: scherm {}, {}x{}, {}\n", index, w, h, cap->Method());
  std::fflush(stdout);
  return std::unique_ptr<agent::Capturer>(std::move(cap));
}

base::Result<std::unique_ptr<agent::Encoder>> Platform::NewEncoder(int width, int height, int fps, int kbps) {
  int code = 0;
  zv_enc* e = zv_enc_open(width, height, fps, kbps, EncoderThreads(kLogicalProcessors), cpuUsed_, staticTh_, &code);
  if (!e) return base::Fail(fmt::format("VP8-encoder niet te starten (code {})", code));
  return std::unique_ptr<agent::Encoder>(std::make_unique<encoder>(e));
}

base::Status Platform::BlockInput(bool on) {
  static EscWatcher watcher;
  // Without the watcher the user at the PC would have no way out: nothing is blocked then.
  if (auto st = watcher.start(); on && !st) {
    return base::Fail(fmt::format("invoer blokkeren lukt niet: Esc-taak niet te starten: {}", st.error().Text()));
  }
  if (zv_block_input(on ? 1 : 0) != 0) return base::Fail("invoer blokkeren lukt niet");
  return {};
}

base::Status Platform::PrivacyScreen(bool on) {
  if (int code = zv_priv_show(on ? 1 : 0); code != 0) return base::Fail(fmt::format("privacymodus lukt niet ({})", code));
  return {};
}

agent::InputStats Platform::InputStats() {
  uint64_t calls = 0, partial = 0;
  uint32_t err = 0;
  int w = 0, h = 0;
  zv_input_stats(&calls, &partial, &err, &w, &h);
  return agent::InputStats{.Sent = static_cast<int64_t>(calls), .Failed = static_cast<int64_t>(partial),
                           .LastErr = err, .MonW = w, .MonH = h};
}

agent::Receiver<agent::Signal> Platform::BlockEscapes() { return agent::Receiver<agent::Signal>(EscQueue()); }

}  // namespace winplat
