// The privacy screen: a topmost, opaque window over the whole virtual screen, black with a short
// notice on every monitor, excluded from capture so that the operator still sees the desktop. Its
// own thread creates it on first use and shows or hides it on posted messages, answering each
// request by its number.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/agent/vdesk/paint.h"
#include "internal/agent/vdesk/vdesk_window.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/native_posix.h"
#include "internal/agent/winplat/native/sysinfo.h"

namespace winplat::native {
namespace {

namespace paint = vdesk::paint;

constexpr uint32_t kMsgShow = vdesk::kWmApp + 1, kMsgHide = vdesk::kWmApp + 2, kMsgHideSilent = vdesk::kWmApp + 3;
constexpr int kNoticeHeight = 26;  // device-independent pixels

constexpr std::string_view kNotice =
    "ZEPHORIN werkt op afstand aan deze pc.\n\nHet scherm is even afgeschermd en uw muis en toetsenbord zijn "
    "geblokkeerd.\nDruk op Esc om alles terug te krijgen.";

// A Windows event: manual or automatic reset.
class Event {
 public:
  explicit Event(bool manual) : manual_(manual) {}
  void Set() {
    {
      std::lock_guard lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lk(mu_);
    set_ = false;
  }
  bool Wait(int ms) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return set_; })) return false;
    if (!manual_) set_ = false;
    return true;
  }

 private:
  const bool manual_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The window's answers, each to the request whose number the message carries. A request that gave
// up waiting is forgotten, so its late answer is dropped instead of being taken by the next one.
class Answers {
 public:
  uint64_t open() {
    std::lock_guard lk(mu_);
    const uint64_t n = ++last_;
    waiting_.emplace(n, std::nullopt);
    return n;
  }
  void answer(uint64_t n, int code) {
    {
      std::lock_guard lk(mu_);
      auto it = waiting_.find(n);
      if (it == waiting_.end()) return;
      it->second = code;
    }
    cv_.notify_all();
  }
  // The answer to request n within ms; nothing without one.
  std::optional<int> wait(uint64_t n, int ms) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return waiting_.at(n).has_value(); });
    const std::optional<int> code = waiting_.at(n);
    waiting_.erase(n);
    return code;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t last_ = 0;
  std::map<uint64_t, std::optional<int>> waiting_;
};

struct Privacy {
  std::once_flag once;
  std::atomic<vdesk::Window> window{0};
  Event started{true};
  Answers answers;
};

Privacy& P() {
  static Privacy* p = new Privacy;  // its thread uses it until the process ends
  return *p;
}

vdesk::Rect VirtualRect() {
  const vdesk::VirtualScreen vs = vdesk::GetVirtualScreen();
  return vdesk::Rect{vs.x, vs.y, vs.x + vs.w, vs.y + vs.h};
}

// Black, with the notice centred on every monitor.
void Paint(vdesk::Window w) {
  auto info = vdesk::GetWindowInfo(w);
  if (!info) return;
  const vdesk::Rect wr = info->rect;
  paint::Canvas canvas(wr.right - wr.left, wr.bottom - wr.top);
  const paint::Font font{.family = "Segoe UI", .weight = 600,
                         .pixelHeight = paint::ScaleDip(kNoticeHeight, static_cast<int32_t>(vdesk::GetDpiForWindow(w)))};
  vdesk::EnumDisplayMonitors([&](vdesk::Monitor m) {
    vdesk::Rect r;
    bool primary = false;
    if (!vdesk::GetMonitorInfo(m, &r, &primary)) return true;
    const int32_t mw = r.right - r.left, mh = r.bottom - r.top;
    const int32_t left = r.left - wr.left + mw / 10, width = mw - 2 * (mw / 10);
    const paint::TextBox box{.wrapWidth = width, .centre = true};
    const paint::Size text = canvas.MeasureText(kNotice, font, box);
    canvas.DrawText(kNotice, font, box, left, r.top - wr.top + (mh - text.h) / 2, paint::Colour{255, 255, 255});
    return true;
  });
  vdesk::PresentSurface(w, canvas.Data(), canvas.Width(), canvas.Height(), canvas.Pitch());
}

void Cover(vdesk::Window w) {
  vdesk::SetWindowPos(w, VirtualRect(), vdesk::kPosTopmost | vdesk::kPosShow);
  Paint(w);
}

int Show(vdesk::Window w) {
  if (!vdesk::SetWindowDisplayAffinity(w, vdesk::kAffinityExclude)) return -3;
  uint32_t got = 0;
  if (!vdesk::GetWindowDisplayAffinity(w, &got) || got != vdesk::kAffinityExclude) return -4;
  Cover(w);
  return 0;
}

void Run(Privacy& p) {
  const vdesk::Window w = vdesk::CreateWindow(ClickThroughSpec("BrindlemarkPrivacy", "Brindlemark privacymodus"));
  if (w) {
    vdesk::SetLayeredAttributes(w, std::nullopt, 255);
    p.window = w;
  }
  p.started.Set();
  if (!w) return;
  vdesk::Msg m;
  while (vdesk::GetMessage(&m)) {
    if (m.window != w) continue;
    switch (m.message) {
      case kMsgShow: p.answers.answer(m.wParam, Show(w)); break;
      case kMsgHide:
        vdesk::ShowWindow(w, false);
        p.answers.answer(m.wParam, 0);
        break;
      case kMsgHideSilent: vdesk::ShowWindow(w, false); break;
      case vdesk::kWmDisplayChange:
        if (auto info = vdesk::GetWindowInfo(w); info && info->visible) Cover(w);
        break;
      case vdesk::kWmPaint: Paint(w); break;
      default: break;
    }
  }
}

vdesk::Window Started() {
  Privacy& p = P();
  std::call_once(p.once, [&p] {
    try {
      std::thread(Run, std::ref(p)).detach();
    } catch (const std::system_error&) {
      return;
    }
    p.started.Wait(5000);
  });
  return p.window.load();
}

}  // namespace

PrivacyTimings& PrivacyTiming() {
  static PrivacyTimings* t = new PrivacyTimings;
  return *t;
}

uintptr_t PrivacyWindow() { return P().window.load(); }

}  // namespace winplat::native

extern "C" int zv_priv_supported(void) {
  sysinfo::OsVersion v;
  if (!sysinfo::RtlGetVersion(&v)) return 0;
  if (v.major > 10) return 1;
  return v.major == 10 && v.build > 19040 ? 1 : 0;
}

extern "C" int zv_priv_show(int on) {
  using namespace winplat::native;
  if (on && !zv_priv_supported()) return -5;
  const vdesk::Window w = Started();
  if (!w) return -1;
  Privacy& p = P();
  const int wait = PrivacyTiming().answerWaitMs.load();
  const uint64_t n = p.answers.open();
  if (!on) {
    vdesk::PostMessage(w, kMsgHide, n);
    return p.answers.wait(n, wait) ? 0 : -2;
  }
  vdesk::PostMessage(w, kMsgShow, n);
  // A window that answers late may still show itself afterwards: the silent hide queued behind the
  // show takes it down again, as after a failed show.
  const int code = p.answers.wait(n, wait).value_or(-2);
  if (code != 0) vdesk::PostMessage(w, kMsgHideSilent);
  return code;
}

extern "C" void privacy_hide(void) {
  const vdesk::Window w = winplat::native::P().window.load();
  if (w) vdesk::PostMessage(w, winplat::native::kMsgHideSilent);
}
