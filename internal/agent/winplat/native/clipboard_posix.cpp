// The native clipboard functions. Reads run on the calling thread; every write is handed to one
// clipboard window on a thread of its own, which then owns the clipboard's contents.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>

#include "internal/agent/vdesk/vclip.h"
#include "internal/agent/vdesk/vdesk_window.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/native_posix.h"
#include "internal/base/thread.h"

namespace winplat::native {

namespace {

constexpr int kOpenTries = 25;
constexpr auto kOpenPause = std::chrono::milliseconds(20);
constexpr int kReadyWaitMs = 5000;
constexpr std::string_view kClipClass = "BrindlemarkClip";
constexpr uint32_t kWriteMessage = vdesk::kWmApp + 41;

std::atomic<bool> writeFailed{false};

bool OpenWithRetries(vdesk::Window owner) {
  for (int i = 0; i < kOpenTries; i++) {
    if (vdesk::OpenClipboard(owner)) return true;
    if (i + 1 < kOpenTries) std::this_thread::sleep_for(kOpenPause);
  }
  return false;
}

// A manual-reset event.
class Event {
 public:
  void Set() {
    std::lock_guard g(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(int ms) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One write, shared by the writer and the window; whoever drops the last reference frees it.
struct Request {
  uint32_t format1 = 0, format2 = 0;
  uint8_t* data1 = nullptr;
  size_t len1 = 0;
  uint8_t* data2 = nullptr;
  size_t len2 = 0;
  std::atomic<int> result{-1};
  Event done;
  std::atomic<int> refs{2};
};

void Release(Request* r) {
  if (r->refs.fetch_sub(1) != 1) return;
  std::free(r->data1);
  std::free(r->data2);
  delete r;
}

uint8_t* NativeCopy(const uint8_t* p, size_t n) {
  auto* out = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
  if (out && n) std::memcpy(out, p, n);
  return out;
}

// The window's handling of one write.
int WriteOnWindow(vdesk::Window self, const Request& r) {
  if (!OpenWithRetries(self)) return -1;
  int result = 0;
  if (!vdesk::EmptyClipboard()) result = -2;
  if (result == 0 && !vdesk::SetClipboardData(r.format1, std::vector<uint8_t>(r.data1, r.data1 + r.len1))) result = -2;
  if (result == 0 && r.format2 != 0 &&
      !vdesk::SetClipboardData(r.format2, std::vector<uint8_t>(r.data2, r.data2 + r.len2))) {
    result = -2;
  }
  vdesk::CloseClipboard();
  return result;
}

// The hidden clipboard window: a message-only window on a thread of its own, from the first write that
// can make the thread until the process ends.
class ClipWindow {
 public:
  ~ClipWindow() {
    vdesk::Window w;
    {
      std::lock_guard g(mu_);
      w = window_;
    }
    if (w) vdesk::PostMessage(w, vdesk::kWmQuit);
    if (thread_.joinable()) thread_.join();
  }

  // The window; 0 when it was not made in time, or when its thread could not be made (the next call
  // tries again).
  vdesk::Window Handle() {
    {
      std::lock_guard s(startMu_);
      if (!thread_.joinable()) start();
    }
    std::lock_guard g(mu_);
    return window_;
  }

 private:
  void start() {
    auto t = base::StartThread([this] {
      const vdesk::Window w = vdesk::CreateWindow(
          {.cls = std::string(kClipClass), .title = "", .rect = {}, .exStyle = 0, .messageOnly = true});
      {
        std::lock_guard g(mu_);
        window_ = w;
      }
      ready_.Set();
      if (w == 0) return;
      vdesk::Msg m;
      while (vdesk::GetMessage(&m)) {
        if (m.message == kWriteMessage) handle(w, reinterpret_cast<Request*>(m.lParam));
      }
      vdesk::DestroyWindow(w);
    });
    if (!t) return;
    thread_ = std::move(*t);
    ready_.Wait(kReadyWaitMs);
  }

  static void handle(vdesk::Window self, Request* r) {
    if (int ms = ClipTiming().stallMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    r->result = WriteOnWindow(self, *r);
    ClipTiming().handled++;
    r->done.Set();
    Release(r);
  }

  std::mutex startMu_;  // over thread_
  std::mutex mu_;
  vdesk::Window window_ = 0;
  Event ready_;
  std::jthread thread_;
};

ClipWindow& Window() {
  static ClipWindow w;
  return w;
}

}  // namespace

ClipTimings& ClipTiming() {
  static ClipTimings t;
  return t;
}

void ResetClipWriteFailure() { writeFailed = false; }

}  // namespace winplat::native

using namespace winplat::native;

extern "C" {

uint32_t zv_clip_seq(void) { return vdesk::GetClipboardSequenceNumber(); }

uint32_t zv_clip_png_format(void) { return vdesk::RegisterClipboardFormat(u"PNG"); }

int zv_clip_get(uint32_t format, uint8_t** data, size_t* len, size_t limit) {
  *data = nullptr;
  *len = 0;
  if (!vdesk::IsClipboardFormatAvailable(format)) return 1;
  if (!OpenWithRetries(0)) return -1;
  int code = 0;
  auto block = vdesk::GetClipboardData(format);
  if (!block || block->empty()) {
    code = 1;
  } else if (block->size() > limit) {
    code = -2;
  } else if (auto* copy = NativeCopy(block->data(), block->size())) {
    *data = copy;
    *len = block->size();
  } else {
    code = -1;
  }
  vdesk::CloseClipboard();
  return code;
}

int zv_clip_set(uint32_t format1, const uint8_t* data1, size_t len1, uint32_t format2, const uint8_t* data2,
                size_t len2) {
  const vdesk::Window w = Window().Handle();
  if (w == 0) return -3;
  if (writeFailed.load()) return -5;
  auto* r = new (std::nothrow) Request;
  if (!r) return -1;
  r->format1 = format1;
  r->format2 = format2;
  r->len1 = len1;
  r->data1 = NativeCopy(data1, len1);
  if (format2 != 0 && len2 != 0) {
    r->len2 = len2;
    r->data2 = NativeCopy(data2, len2);
  }
  if (!r->data1 || (format2 != 0 && len2 != 0 && !r->data2)) {
    r->refs = 1;
    Release(r);
    return -1;
  }
  if (!vdesk::PostMessage(w, kWriteMessage, 0, reinterpret_cast<intptr_t>(r))) {
    r->refs = 1;
    Release(r);
    return -1;
  }
  int result;
  if (!r->done.Wait(ClipTiming().writeWaitMs.load())) {
    writeFailed = true;
    result = -4;
  } else {
    result = r->result.load();
  }
  Release(r);
  return result;
}

}  // extern "C"
