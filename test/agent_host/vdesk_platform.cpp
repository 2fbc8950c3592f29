/*
 * Wraps the desktop platform's capturers and encoders so that the CPU time they use is added into
 * one MediaUsage that the platform shares with each of them. For the length of every encoder call,
 * the calling thread is renamed, so any threads the encoder library starts carry that name and are
 * found later by scanning /proc. MediaUsage keeps the last CPU time seen for each such worker, so
 * a worker that has ended still counts. The file also builds the layout string for the virtual
 * screens and runs the scrolling thread.
 */
#include "test/agent_host/vdesk_platform.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace agent_host {
namespace {

int64_t CallerCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // The seconds are widened before they are multiplied: 2 s and 5 ns give 2'000'000'005.
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Threads of this process with the encoder's name, apart from the caller.
std::vector<pid_t> NamedEncoderThreads() {
  std::vector<pid_t> out;
  const pid_t self = gettid();
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc/self/task"), closedir);
  if (!d) return out;
  while (dirent* e = readdir(d.get())) {
    // atoi gives 0 for "." and "..", so the check below skips those entries.
    pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (tid <= 0 || tid == self) continue;
    std::string comm;
    // A thread that ends between readdir and this read leaves comm empty, so it is not matched.
    // The trailing newline in comm is dropped by >>.
    std::ifstream(fmt::format("/proc/self/task/{}/comm", tid)) >> comm;
    if (comm == kEncoderThreadName) out.push_back(tid);
  }
  return out;
}

// For the length of one encoder call: gives the calling thread the encoder's name (so that threads the
// library starts inherit it) and counts the thread's CPU time.
class EncoderCall {
 public:
  EncoderCall(MediaUsage& u, int64_t frames) : u_(u), frames_(frames), start_(CallerCpuNs()) {
    // Thread names on Linux fit 15 characters plus the terminator, hence the 16-byte buffer that
    // the destructor restores from.
    pthread_getname_np(pthread_self(), old_, sizeof old_);
    pthread_setname_np(pthread_self(), kEncoderThreadName);
  }
  ~EncoderCall() {
    pthread_setname_np(pthread_self(), old_);
    // Runs even when the wrapped call fails, so failed calls are counted too.
    u_.AddEncoder(CallerCpuNs() - start_, frames_);
  }
  EncoderCall(const EncoderCall&) = delete;
  EncoderCall& operator=(const EncoderCall&) = delete;

 private:
  MediaUsage& u_;
  int64_t frames_;
  int64_t start_;
  char old_[16] = {};
};

class MeteredEncoder final : public agent::Encoder {
 public:
  MeteredEncoder(std::unique_ptr<agent::Encoder> inner, std::shared_ptr<MediaUsage> usage)
      : inner_(std::move(inner)), usage_(std::move(usage)) {}
  ~MeteredEncoder() override { Close(); }

  void Close() override {
    if (!inner_) return;
    // The workers' times are read while their /proc entries still exist. After the inner close,
    // anything since the last scan would be lost.
    usage_->CloseWorkers();  // the workers end with the encoder
    inner_->Close();
    inner_.reset();
  }

  base::Result<Encoded> Encode(const agent::Frame& frame, bool forceKey) override {
    if (!inner_) return base::Fail("encoder gesloten");
    base::Result<Encoded> r;
    {
      // The braces end the timed call before FindWorkers, which keeps its own /proc reading out of
      // the encoder's time.
      EncoderCall c(*usage_, 1);
      r = inner_->Encode(frame, forceKey);
    }
    // Only the first picture scans. Workers started later are found at the next SetRate.
    if (first_) usage_->FindWorkers();  // in case the library starts them with the first picture
    first_ = false;
    return r;
  }

  base::Status SetRate(int fps, int kbps) override {
    if (!inner_) return base::Fail("encoder gesloten");
    base::Status st;
    {
      EncoderCall c(*usage_, 0);
      st = inner_->SetRate(fps, kbps);
    }
    usage_->FindWorkers();
    return st;
  }

 private:
  std::unique_ptr<agent::Encoder> inner_;
  std::shared_ptr<MediaUsage> usage_;
  bool first_ = true;
};

class MeteredCapturer final : public agent::Capturer {
 public:
  MeteredCapturer(std::unique_ptr<agent::Capturer> inner, std::shared_ptr<MediaUsage> usage)
      : inner_(std::move(inner)), usage_(std::move(usage)) {}
  void Close() override { inner_->Close(); }
  base::Result<Next_> Next(std::chrono::milliseconds timeout) override {
    // Waiting for a new picture costs no CPU, so the wait may be counted along.
    int64_t start = CallerCpuNs();
    auto r = inner_->Next(timeout);
    usage_->AddCapture(CallerCpuNs() - start);
    return r;
  }

 private:
  std::unique_ptr<agent::Capturer> inner_;
  std::shared_ptr<MediaUsage> usage_;
};

std::optional<int> EvenSide(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "1920" gives 1920. "1921" (odd), "12a" (trailing text), "0" and "8194" (out of range) give
  // nullopt.
  if (ec != std::errc{} || p != s.data() + s.size() || v <= 0 || v > 8192 || v % 2 != 0) return std::nullopt;
  return v;
}

}  // namespace

int64_t ThreadCpuNs(pid_t tid) {
  int64_t ns = 0;
  // If the thread has ended, the open fails and ns stays 0.
  std::ifstream(fmt::format("/proc/self/task/{}/schedstat", tid)) >> ns;  // first field: time on a CPU
  return ns;
}

MediaUsage::Totals MediaUsage::Now() const {
  std::lock_guard g(mu_);
  Totals t = t_;
  // A worker that has ended reads 0, so its last seen time is used instead.
  for (const auto& [tid, last] : workers_) t.encoderNs += std::max(last, ThreadCpuNs(tid));
  // The scroller's time is read live. A tid of 0 means no scrolling has started.
  if (scroller_) t.scrollNs = ThreadCpuNs(scroller_);
  return t;
}

void MediaUsage::AddEncoder(int64_t ns, int64_t frames) {
  std::lock_guard g(mu_);
  t_.encoderNs += ns;
  t_.frames += frames;
}

void MediaUsage::AddCapture(int64_t ns) {
  std::lock_guard g(mu_);
  t_.captureNs += ns;
}

void MediaUsage::FindWorkers() {
  auto found = NamedEncoderThreads();
  std::lock_guard g(mu_);
  // try_emplace keeps the times of known workers and starts new ones at 0.
  for (pid_t tid : found) workers_.try_emplace(tid, 0);
  for (auto& [tid, last] : workers_) last = std::max(last, ThreadCpuNs(tid));
}

void MediaUsage::CloseWorkers() {
  std::lock_guard g(mu_);
  // Once their times are folded into t_, Now stops reading the workers.
  for (const auto& [tid, last] : workers_) t_.encoderNs += std::max(last, ThreadCpuNs(tid));
  workers_.clear();
}

void MediaUsage::SetScroller(pid_t tid) {
  std::lock_guard g(mu_);
  scroller_ = tid;
}

std::string VdeskLayout(std::string_view sizes) {
  std::string out;
  int left = 0;
  while (!sizes.empty()) {
    const size_t comma = sizes.find(',');
    const std::string_view size = sizes.substr(0, comma);
    // Without a comma, the whole rest is consumed and the loop ends.
    sizes.remove_prefix(comma == std::string_view::npos ? sizes.size() : comma + 1);
    auto x = size.find('x');
    if (x == std::string_view::npos) return {};
    auto w = EvenSide(size.substr(0, x));
    auto h = EvenSide(size.substr(x + 1));
    // Rejects a trailing comma: in "640x480,", a comma was found but nothing follows it.
    if (!w || !h || (comma != std::string_view::npos && sizes.empty())) return {};
    // "1920x1080,1280x720" gives "1920x1080@0,0:primary;1280x720@1920,0".
    out += fmt::format("{}{}x{}@{},0{}", out.empty() ? "" : ";", *w, *h, left, out.empty() ? ":primary" : "");
    left += *w;
  }
  return out;
}

VdeskPlatform::VdeskPlatform(std::unique_ptr<winplat::Platform> desk) : desk_(std::move(desk)) {}

VdeskPlatform::~VdeskPlatform() {
  // The loop checks the stop once per interval, so the join waits at most about one interval.
  scroller_.request_stop();
  if (scroller_.joinable()) scroller_.join();
}

std::vector<protocol::Monitor> VdeskPlatform::Monitors() { return desk_->Monitors(); }

base::Result<std::unique_ptr<agent::Capturer>> VdeskPlatform::NewCapturer(int screen) {
  Record(fmt::format("NewCapturer {}", screen));
  auto c = desk_->NewCapturer(screen);
  if (!c) return c;
  return std::unique_ptr<agent::Capturer>(std::make_unique<MeteredCapturer>(std::move(*c), usage_));
}

base::Result<std::unique_ptr<agent::Encoder>> VdeskPlatform::NewEncoder(int width, int height, int fps, int kbps) {
  Record(fmt::format("NewEncoder {} {} {} {}", width, height, fps, kbps));
  base::Result<std::unique_ptr<agent::Encoder>> e = [&] {
    // Creation is timed and runs under the encoder's name, so workers started at creation inherit
    // that name.
    EncoderCall c(*usage_, 0);
    return desk_->NewEncoder(width, height, fps, kbps);
  }();
  if (!e) return e;
  usage_->FindWorkers();
  return std::unique_ptr<agent::Encoder>(std::make_unique<MeteredEncoder>(std::move(*e), usage_));
}

void VdeskPlatform::StartScrolling(std::chrono::milliseconds interval) {
  auto inj = desk_->Injector();
  // If a scroller is already running, the move assignment asks it to stop and joins it first.
  scroller_ = std::jthread([inj, interval, usage = usage_](std::stop_token st) {
    pthread_setname_np(pthread_self(), kScrollThreadName);
    // Lets Now read this thread's CPU time.
    usage->SetScroller(gettid());
    inj->SetMonitor(0);
    inj->MouseMove(32768, 32768);
    int dir = 1;
    for (int64_t n = 0; !st.stop_requested(); n++) {
      // At n=0 dir turns to -1, so the first 200 notches are -120 and the next 200 are +120.
      if (n % 200 == 0) dir = -dir;
      inj->Wheel(0, 120 * dir);
      std::this_thread::sleep_for(interval);
    }
  });
}

}  // namespace agent_host
