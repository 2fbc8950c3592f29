#include "test/agent_host/vdesk_platform.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace agent_host {
namespace {

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// CPU time so far of the process's other threads that carry the encoder's name: its workers.
int64_t WorkerCpuNs() {
  int64_t sum = 0;
  const std::string self = std::to_string(gettid());
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::string comm;
    std::ifstream(fmt::format("/proc/self/task/{}/comm", tid)) >> comm;
    if (comm != kEncoderThreadName) continue;
    int64_t ns = 0;
    std::ifstream(fmt::format("/proc/self/task/{}/schedstat", tid)) >> ns;  // first field: time on a CPU
    sum += ns;
  }
  closedir(d);
  return sum;
}

// For the length of one encoder call: gives the calling thread the encoder's name (so that threads the
// library starts inherit it) and adds the thread's CPU time to the usage.
class EncoderCall {
 public:
  explicit EncoderCall(EncoderUsage& u) : u_(u), start_(ThreadCpuNs()) {
    pthread_getname_np(pthread_self(), old_, sizeof old_);
    pthread_setname_np(pthread_self(), kEncoderThreadName);
  }
  ~EncoderCall() {
    pthread_setname_np(pthread_self(), old_);
    u_.cpuNs += ThreadCpuNs() - start_;
  }
  EncoderCall(const EncoderCall&) = delete;
  EncoderCall& operator=(const EncoderCall&) = delete;

 private:
  EncoderUsage& u_;
  int64_t start_;
  char old_[16] = {};
};

class MeteredEncoder final : public agent::Encoder {
 public:
  MeteredEncoder(std::unique_ptr<agent::Encoder> inner, std::shared_ptr<EncoderUsage> usage)
      : inner_(std::move(inner)), usage_(std::move(usage)) {}
  ~MeteredEncoder() override { Close(); }

  void Close() override {
    if (!inner_) return;
    usage_->cpuNs += WorkerCpuNs();  // the workers end with the encoder
    inner_->Close();
    inner_.reset();
  }

  base::Result<Encoded> Encode(const agent::Frame& frame, bool forceKey) override {
    if (!inner_) return base::Fail("encoder gesloten");
    EncoderCall c(*usage_);
    auto r = inner_->Encode(frame, forceKey);
    usage_->frames++;
    return r;
  }

  base::Status SetRate(int fps, int kbps) override {
    if (!inner_) return base::Fail("encoder gesloten");
    EncoderCall c(*usage_);
    return inner_->SetRate(fps, kbps);
  }

 private:
  std::unique_ptr<agent::Encoder> inner_;
  std::shared_ptr<EncoderUsage> usage_;
};

std::optional<int> EvenSide(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v <= 0 || v > 8192 || v % 2 != 0) return std::nullopt;
  return v;
}

}  // namespace

std::string VdeskLayout(std::string_view size) {
  auto x = size.find('x');
  if (x == std::string_view::npos) return {};
  auto w = EvenSide(size.substr(0, x));
  auto h = EvenSide(size.substr(x + 1));
  if (!w || !h) return {};
  return fmt::format("{}x{}@0,0:primary", *w, *h);
}

VdeskPlatform::VdeskPlatform(std::unique_ptr<winplat::Platform> desk) : desk_(std::move(desk)) {}

VdeskPlatform::~VdeskPlatform() {
  scroller_.request_stop();
  if (scroller_.joinable()) scroller_.join();
}

std::vector<protocol::Monitor> VdeskPlatform::Monitors() { return desk_->Monitors(); }

base::Result<std::unique_ptr<agent::Capturer>> VdeskPlatform::NewCapturer(int screen) {
  Record(fmt::format("NewCapturer {}", screen));
  return desk_->NewCapturer(screen);
}

base::Result<std::unique_ptr<agent::Encoder>> VdeskPlatform::NewEncoder(int width, int height, int fps, int kbps) {
  Record(fmt::format("NewEncoder {} {} {} {}", width, height, fps, kbps));
  base::Result<std::unique_ptr<agent::Encoder>> e = [&] {
    EncoderCall c(*usage_);
    return desk_->NewEncoder(width, height, fps, kbps);
  }();
  if (!e) return e;
  return std::unique_ptr<agent::Encoder>(std::make_unique<MeteredEncoder>(std::move(*e), usage_));
}

void VdeskPlatform::StartScrolling(std::chrono::milliseconds interval) {
  auto inj = desk_->Injector();
  scroller_ = std::jthread([inj, interval](std::stop_token st) {
    inj->SetMonitor(0);
    inj->MouseMove(32768, 32768);
    int dir = 1;
    for (int64_t n = 0; !st.stop_requested(); n++) {
      if (n % 200 == 0) dir = -dir;
      inj->Wheel(0, 120 * dir);
      std::this_thread::sleep_for(interval);
    }
  });
}

}  // namespace agent_host
