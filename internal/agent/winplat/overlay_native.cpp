// The pointer overlay: a topmost, colour-keyed window that lets every click pass through and shows
// the operator's pointer ring and strokes. Its own thread creates it on first use, refreshes it on a
// 100 ms timer and on every change, and paints it; callers only change the state under the lock and
// post.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/agent/winplat/native.h"
#include "internal/agent/winplat/native_internal.h"
#include "internal/agent/winplat/paint.h"
#include "internal/agent/winplat/vdesk_window.h"

namespace winplat::native {
namespace {

constexpr uint32_t kMsgRefresh = vdesk::kWmApp + 1;
constexpr uintptr_t kRefreshTimer = 1;
constexpr uint32_t kRefreshMs = 100;
constexpr size_t kMaxStrokes = 2000;
constexpr int kMaxPoints = 32;
constexpr uint64_t kStrokeLifeMs = 7999;  // a stroke of that age still shows
constexpr uint64_t kRingLifeMs = 1500;    // a ring of that age is gone
constexpr int32_t kStrokeWidth = 5, kRingRadius = 16, kRingWidth = 4;  // device-independent pixels
constexpr vdesk::Bgra kKey{0xFF, 0x00, 0xFF};

struct Stroke {
  int32_t count = 0;
  int32_t colour = 0;
  uint64_t added = 0;
  std::array<paint::Point, kMaxPoints> pts{};
};

struct Ring {
  bool visible = false;
  paint::Point at;
  int32_t colour = 0;
  uint64_t set = 0;
};

struct Overlay {
  std::mutex mu;  // the overlay lock: strokes, ring and rectangle
  std::deque<Stroke> strokes;
  Ring ring;
  zv_rect rect{0, 0, 0, 0};

  std::once_flag once;
  std::atomic<vdesk::Window> window{0};
  // The start event.
  std::mutex startMu;
  std::condition_variable startCv;
  bool startSet = false;
};

Overlay& O() {
  static Overlay* o = new Overlay;  // its thread uses it until the process ends
  return *o;
}

// The overlay rectangle: the input mapping rectangle when one is chosen, else monitor 0, else the
// primary screen's size at (0, 0).
void ComputeRectLocked(Overlay& o) {
  auto& m = Mapping();
  const int32_t w = m.w.load(), h = m.h.load();
  if (w >= 2 && h >= 2) {
    const int32_t x = m.x.load(), y = m.y.load();
    o.rect = zv_rect{x, y, x + w, y + h};
    return;
  }
  zv_monitor_refresh();
  int x = 0, y = 0, mw = 0, mh = 0, primary = 0;
  if (zv_monitor_info(0, &x, &y, &mw, &mh, &primary)) {
    o.rect = zv_rect{x, y, x + mw, y + mh};
    return;
  }
  const vdesk::VirtualScreen vs = vdesk::GetVirtualScreen();
  o.rect = zv_rect{0, 0, vs.w, vs.h};
}

paint::Point MapLocked(const Overlay& o, int x, int y) {
  const int64_t w = o.rect.right - o.rect.left, h = o.rect.bottom - o.rect.top;
  return paint::Point{static_cast<int32_t>(int64_t{x} * (w - 1) / 65535), static_cast<int32_t>(int64_t{y} * (h - 1) / 65535)};
}

paint::Colour ColourOf(int32_t n) {
  static constexpr std::array<paint::Colour, 4> kColours = {paint::Colour{230, 30, 40}, paint::Colour{250, 200, 0},
                                                            paint::Colour{20, 170, 60}, paint::Colour{30, 110, 230}};
  return kColours[static_cast<size_t>(n & 3)];
}

void Refresh(Overlay& o, vdesk::Window w) {
  std::optional<vdesk::Rect> show;
  {
    std::lock_guard lk(o.mu);
    const uint64_t now = vdesk::GetTickCount64();
    std::erase_if(o.strokes, [now](const Stroke& s) { return now - s.added > kStrokeLifeMs; });
    if (o.ring.visible && now - o.ring.set >= kRingLifeMs) o.ring.visible = false;
    if (o.ring.visible || !o.strokes.empty()) show = vdesk::Rect{o.rect.left, o.rect.top, o.rect.right, o.rect.bottom};
  }
  if (show) {
    vdesk::SetWindowPos(w, show, vdesk::kPosTopmost | vdesk::kPosShow);
    vdesk::InvalidateWindow(w);
    return;
  }
  auto info = vdesk::GetWindowInfo(w);
  if (info && info->visible) vdesk::ShowWindow(w, false);
}

// Draws the strokes and the ring on a magenta picture of the window's size and hands it over.
void Paint(Overlay& o, vdesk::Window w, std::unique_ptr<paint::Canvas>& canvas) {
  auto info = vdesk::GetWindowInfo(w);
  if (!info) return;
  const int32_t width = info->rect.right - info->rect.left, height = info->rect.bottom - info->rect.top;
  if (width <= 0 || height <= 0) return;
  if (!canvas || canvas->Width() != width || canvas->Height() != height) canvas = std::make_unique<paint::Canvas>(width, height);
  const auto dpi = static_cast<int32_t>(vdesk::GetDpiForWindow(w));
  canvas->Fill(paint::Colour{kKey.r, kKey.g, kKey.b});
  {
    std::lock_guard lk(o.mu);
    for (const Stroke& s : o.strokes) {
      canvas->Polyline(std::span(s.pts.data(), static_cast<size_t>(s.count)), paint::ScaleDip(kStrokeWidth, dpi), ColourOf(s.colour));
    }
    if (o.ring.visible) {
      canvas->Circle(o.ring.at.x, o.ring.at.y, paint::ScaleDip(kRingRadius, dpi), paint::ScaleDip(kRingWidth, dpi),
                     ColourOf(o.ring.colour));
    }
  }
  vdesk::PresentSurface(w, canvas->Data(), width, height, canvas->Pitch());
}

void Run(Overlay& o) {
  const vdesk::Window w = vdesk::CreateWindow(ClickThroughSpec("BrindlemarkOverlay", "Brindlemark aanwijzen"));
  if (w) {
    vdesk::SetLayeredAttributes(w, kKey, 255);
    vdesk::SetTimer(w, kRefreshTimer, kRefreshMs);
    o.window = w;
  }
  {
    std::lock_guard lk(o.startMu);
    o.startSet = true;
  }
  o.startCv.notify_all();
  if (!w) return;
  std::unique_ptr<paint::Canvas> canvas;
  vdesk::Msg m;
  while (vdesk::GetMessage(&m)) {
    if (m.window != w) continue;
    if (m.message == vdesk::kWmTimer || m.message == kMsgRefresh) Refresh(o, w);
    else if (m.message == vdesk::kWmPaint) Paint(o, w, canvas);
  }
}

// The overlay window, started on the first call; 0 when it could not be made.
vdesk::Window Started() {
  Overlay& o = O();
  std::call_once(o.once, [&o] {
    try {
      std::thread(Run, std::ref(o)).detach();
    } catch (const std::system_error&) {
      return;
    }
    std::unique_lock lk(o.startMu);
    o.startCv.wait_for(lk, std::chrono::milliseconds(5000), [&o] { return o.startSet; });
  });
  return o.window.load();
}

}  // namespace

std::vector<std::vector<int32_t>> OverlayStrokes() {
  Overlay& o = O();
  std::lock_guard lk(o.mu);
  std::vector<std::vector<int32_t>> out;
  for (const Stroke& s : o.strokes) {
    auto& v = out.emplace_back();
    for (int32_t i = 0; i < s.count; i++) {
      v.push_back(s.pts[static_cast<size_t>(i)].x);
      v.push_back(s.pts[static_cast<size_t>(i)].y);
    }
  }
  return out;
}

uintptr_t OverlayWindow() { return O().window.load(); }

void RepaintOverlay() {
  static std::unique_ptr<paint::Canvas> canvas;
  if (const vdesk::Window w = O().window.load()) Paint(O(), w, canvas);
}

}  // namespace winplat::native

using winplat::native::O;

extern "C" int zv_ov_point(int x, int y, int colour) {
  const vdesk::Window w = winplat::native::Started();
  if (!w) return -1;
  auto& o = O();
  {
    std::lock_guard lk(o.mu);
    winplat::native::ComputeRectLocked(o);
    o.ring = winplat::native::Ring{true, winplat::native::MapLocked(o, x, y), colour, vdesk::GetTickCount64()};
  }
  vdesk::PostMessage(w, winplat::native::kMsgRefresh);
  return 0;
}

extern "C" int zv_ov_line(const int32_t* pts, int count, int colour) {
  if (count < 1 || count > winplat::native::kMaxPoints || !pts) return -1;
  const vdesk::Window w = winplat::native::Started();
  if (!w) return -1;
  auto& o = O();
  {
    std::lock_guard lk(o.mu);
    winplat::native::ComputeRectLocked(o);
    if (o.strokes.size() >= winplat::native::kMaxStrokes) o.strokes.pop_front();
    winplat::native::Stroke s;
    s.count = count;
    s.colour = colour;
    s.added = vdesk::GetTickCount64();
    for (int i = 0; i < count; i++) s.pts[static_cast<size_t>(i)] = winplat::native::MapLocked(o, pts[2 * i], pts[2 * i + 1]);
    o.strokes.push_back(s);
  }
  vdesk::PostMessage(w, winplat::native::kMsgRefresh);
  return 0;
}

extern "C" void zv_ov_clear(void) {
  const vdesk::Window w = O().window.load();  // never starts the overlay
  if (!w) return;
  auto& o = O();
  {
    std::lock_guard lk(o.mu);
    o.strokes.clear();
    o.ring.visible = false;
  }
  vdesk::PostMessage(w, winplat::native::kMsgRefresh);
}
