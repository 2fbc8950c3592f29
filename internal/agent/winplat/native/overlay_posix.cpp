// The pointer overlay: a topmost, colour-keyed window that lets every click pass through and shows
// the operator's pointer ring and strokes. Its own thread creates it on first use, refreshes it on a
// 100 ms timer and on every change, and paints it; callers only change the state under the lock and
// post.
#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/agent/vdesk/paint.h"
#include "internal/agent/vdesk/vdesk_window.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/native_posix.h"

namespace winplat::native {
namespace {

namespace paint = vdesk::paint;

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
  uint64_t serial = 0;  // rises with every stroke added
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
  uint64_t nextSerial = 1;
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

// An area of the picture, [left, right) x [top, bottom).
struct Box {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool Meets(const Box& b) const { return left < b.right && b.left < right && top < b.bottom && b.top < bottom; }
  Box Union(const Box& b) const {
    return Box{std::min(left, b.left), std::min(top, b.top), std::max(right, b.right), std::max(bottom, b.bottom)};
  }
};

// A stroke on the picture: its serial, the area it covers and its pixels, worked out once.
struct Drawn {
  uint64_t serial = 0;
  Box box;
  std::shared_ptr<const paint::Trace> trace;
};

// The picture and what it shows, kept by the painting thread: the strokes drawn (by serial) and
// the ring drawn. A repaint draws new strokes on top and paints again only the areas of what went
// away or moved, with everything that reaches into them.
struct Painter {
  std::unique_ptr<paint::Canvas> canvas;
  bool fresh = false;  // the picture matches the lists below
  int32_t pen = 0;     // the pen the strokes were worked out with
  std::vector<Drawn> strokes;
  bool ringShown = false;
  Ring ring;
};

Box StrokeBox(const Stroke& s, int32_t pen) {
  Box b{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (int32_t i = 0; i < s.count; i++) {
    const paint::Point& p = s.pts[static_cast<size_t>(i)];
    b = b.Union(Box{p.x, p.y, p.x + 2, p.y + 1});  // a single point is drawn to x + 1
  }
  const int32_t m = pen / 2 + 1;
  return Box{b.left - m, b.top - m, b.right + m, b.bottom + m};
}

Box RingBox(const Ring& r, int32_t radius, int32_t pen) {
  const int32_t m = radius + pen / 2 + 2;
  return Box{r.at.x - m, r.at.y - m, r.at.x + m + 1, r.at.y + m + 1};
}

bool SameRing(const Ring& a, const Ring& b) { return a.at.x == b.at.x && a.at.y == b.at.y && a.colour == b.colour; }

// Draws the strokes and the ring on a magenta picture of the window's size and hands over what
// changed; whole paints everything again.
void Paint(Overlay& o, vdesk::Window w, Painter& pt, bool whole) {
  auto info = vdesk::GetWindowInfo(w);
  if (!info) return;
  const int32_t width = info->rect.right - info->rect.left, height = info->rect.bottom - info->rect.top;
  if (width <= 0 || height <= 0) return;
  if (!pt.canvas || pt.canvas->Width() != width || pt.canvas->Height() != height) {
    pt.canvas = std::make_unique<paint::Canvas>(width, height);
    pt.fresh = false;
  }
  paint::Canvas& canvas = *pt.canvas;
  const auto dpi = static_cast<int32_t>(vdesk::GetDpiForWindow(w));
  const int32_t pen = paint::ScaleDip(kStrokeWidth, dpi), radius = paint::ScaleDip(kRingRadius, dpi),
                ringPen = paint::ScaleDip(kRingWidth, dpi);
  if (pen != pt.pen) {  // every stroke is worked out and drawn again
    pt.pen = pen;
    pt.fresh = false;
  }
  if (!pt.fresh) {
    for (Drawn& d : pt.strokes) d.trace.reset();  // worked out for another picture or pen
  }
  const Box all{0, 0, width, height};
  std::vector<Box> damage;  // painted again from magenta up
  std::vector<Box> changed;
  {
    std::lock_guard lk(o.mu);
    // Each stroke's area and pixels, those of the strokes drawn before kept.
    std::vector<Drawn> now;
    now.reserve(o.strokes.size());
    size_t before = 0;
    for (const Stroke& s : o.strokes) {
      while (before < pt.strokes.size() && pt.strokes[before].serial < s.serial) before++;
      Drawn d{s.serial, StrokeBox(s, pen), nullptr};
      if (before < pt.strokes.size() && pt.strokes[before].serial == s.serial) d.trace = std::move(pt.strokes[before].trace);
      if (!d.trace) d.trace = std::make_shared<const paint::Trace>(std::span(s.pts.data(), static_cast<size_t>(s.count)), pen, width, height);
      now.push_back(std::move(d));
    }
    auto inked = [&](size_t i) { return paint::Canvas::Inked{now[i].trace.get(), ColourOf(o.strokes[i].colour)}; };
    if (whole || !pt.fresh) {
      damage.push_back(all);
    } else {
      // The strokes drawn before are the current ones' elders: those gone leave their area to be
      // painted again, those after the last one drawn are new and go on top.
      size_t cur = 0;
      for (const Drawn& d : pt.strokes) {
        if (cur < o.strokes.size() && o.strokes[cur].serial == d.serial) cur++;
        else damage.push_back(d.box);
      }
      const bool ringNow = o.ring.visible;
      if (ringNow != pt.ringShown || (ringNow && !SameRing(o.ring, pt.ring))) {
        if (pt.ringShown) damage.push_back(RingBox(pt.ring, radius, ringPen));
        if (ringNow) damage.push_back(RingBox(o.ring, radius, ringPen));
      }
      std::vector<paint::Canvas::Inked> added;
      for (size_t i = cur; i < o.strokes.size(); i++) {
        added.push_back(inked(i));
        changed.push_back(now[i].box);
        if (ringNow && now[i].box.Meets(RingBox(o.ring, radius, ringPen))) damage.push_back(RingBox(o.ring, radius, ringPen));  // the ring stays on top
      }
      canvas.DrawTraces(added);
    }
    // Many scattered areas are painted as their bounding box.
    if (damage.size() > 32) {
      Box u = damage[0];
      for (const Box& d : damage) u = u.Union(d);
      damage.assign(1, u);
    }
    for (const Box& d : damage) {
      if (!d.Meets(all)) continue;
      canvas.Clip(d.left, d.top, d.right - d.left, d.bottom - d.top);
      canvas.Fill(paint::Colour{kKey.r, kKey.g, kKey.b});
      std::vector<paint::Canvas::Inked> lines;
      for (size_t i = 0; i < o.strokes.size(); i++) {
        if (now[i].box.Meets(d)) lines.push_back(inked(i));
      }
      canvas.DrawTraces(lines);
      if (o.ring.visible && RingBox(o.ring, radius, ringPen).Meets(d)) {
        canvas.Circle(o.ring.at.x, o.ring.at.y, radius, ringPen, ColourOf(o.ring.colour));
      }
      canvas.ResetClip();
      changed.push_back(d);
    }
    pt.strokes = std::move(now);
    pt.ringShown = o.ring.visible;
    pt.ring = o.ring;
  }
  const bool wasFresh = pt.fresh;
  pt.fresh = true;
  if (changed.empty()) return;  // nothing to hand over
  if (!wasFresh || whole) {
    vdesk::PresentSurface(w, canvas.Data(), width, height, canvas.Pitch());
    return;
  }
  if (changed.size() > 32) {
    Box u = changed[0];
    for (const Box& c : changed) u = u.Union(c);
    changed.assign(1, u);
  }
  std::vector<vdesk::Rect> rects;
  for (const Box& c : changed) rects.push_back(vdesk::Rect{c.left, c.top, c.right, c.bottom});
  vdesk::PresentSurface(w, canvas.Data(), width, height, canvas.Pitch(), rects);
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
  Painter painter;
  vdesk::Msg m;
  while (vdesk::GetMessage(&m)) {
    if (m.window != w) continue;
    if (m.message == vdesk::kWmTimer || m.message == kMsgRefresh) Refresh(o, w);
    else if (m.message == vdesk::kWmPaint) Paint(o, w, painter, false);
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

void RepaintOverlay(bool whole) {
  static Painter painter;
  if (const vdesk::Window w = O().window.load()) Paint(O(), w, painter, whole);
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
    s.serial = o.nextSerial++;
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
