// The windows of the virtual desktop and the per-thread message queues (see vdesk_window.h).
//
// A window's surface keeps, per row, the runs of pixels that show (everything but the colour key),
// found when the picture is handed over (again only for the rows of the parts that changed), so that
// composing a mostly transparent window costs only what it shows.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/agent/vdesk/vdesk_internal.h"
#include "internal/agent/vdesk/vdesk_window.h"

namespace vdesk {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One queue per thread, shared by every window that thread created. Each window holds a shared_ptr
// to it, so the queue lives as long as any of its windows does. posted, paint and timers are
// handed out by TakeLocked in that order of priority.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;      // the owner waits for work
  std::condition_variable idleCv;  // WaitIdle waits for the owner to wait
  std::deque<Msg> posted;
  struct Timer {
    Window w;
    uintptr_t id;
    // due is an absolute tick count; period is at least 10 ms (see SetTimer).
    uint64_t period, due;
  };
  std::vector<Timer> timers;
  // Windows waiting for a kWmPaint, each at most once (InvalidateWindow checks before adding),
  // served in the order they were invalidated.
  std::vector<Window> paint;
  // Set only while the owner sleeps inside GetMessage. WaitIdle reads it together with
  // HasWorkLocked under mu.
  bool waiting = false;
};

// The tick count: real time plus what tests moved it on by, or a value held by a test. As the system's,
// it never goes back, also not when a hold ends.
struct TickCount {
  std::mutex mu;
  int64_t offset = 0;
  // While set, the count is this value and real time is ignored. When cleared, offset is
  // recomputed so the count resumes from it.
  std::optional<uint64_t> held;
};
TickCount& Ticks() {
  // Allocated and never freed, so it is still valid for threads that run while static objects are
  // being destroyed.
  static TickCount* t = new TickCount;  // the windows' threads read it as long as the process lives
  return *t;
}

int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Example: offset 4200 and real 1000 ms give 5200; with held = 7000 the result is 7000 whatever
// real time is.
uint64_t TickLocked(const TickCount& t) { return t.held ? *t.held : static_cast<uint64_t>(RealMs() + t.offset); }

uint64_t Tick() {
  auto& t = Ticks();
  std::lock_guard lk(t.mu);
  return TickLocked(t);
}

// Every queue, for the tick count's jumps.
struct Queues {
  std::mutex mu;
  std::vector<std::weak_ptr<Queue>> all;
};
Queues& AllQueues() {
  static Queues* q = new Queues;  // used by threads until the process ends
  return *q;
}

std::shared_ptr<Queue> Own() {
  // Made lazily on the calling thread's first queue operation. Later calls on the same thread
  // return the same queue.
  thread_local std::shared_ptr<Queue> q;
  if (!q) {
    q = std::make_shared<Queue>();
    auto& a = AllQueues();
    std::lock_guard lk(a.mu);
    // Expired entries are pruned only here, when a new queue is registered. WakeAll also skips
    // them by failing lock().
    std::erase_if(a.all, [](const std::weak_ptr<Queue>& w) { return w.expired(); });
    a.all.push_back(q);
  }
  return q;
}

bool HasWorkLocked(const Queue& q, uint64_t now) {
  if (!q.posted.empty() || !q.paint.empty()) return true;
  return std::any_of(q.timers.begin(), q.timers.end(), [now](const Queue::Timer& t) { return t.due <= now; });
}

// Shared by GetMessage (remove) and PeekMessage (remove may be false, which only copies). A
// timer's due is moved only on removal, so a peek leaves it due.
bool TakeLocked(Queue& q, Msg* m, bool remove) {
  if (!q.posted.empty()) {
    *m = q.posted.front();
    if (remove) q.posted.pop_front();
    return true;
  }
  if (!q.paint.empty()) {
    *m = Msg{q.paint.front(), kWmPaint, 0, 0};
    if (remove) q.paint.erase(q.paint.begin());
    return true;
  }
  // Taken after posted and paint are found empty, so a due timer never overtakes either.
  const uint64_t now = Tick();
  for (auto& t : q.timers) {
    if (t.due > now) continue;
    *m = Msg{t.w, kWmTimer, t.id, 0};
    // Example: period 100, due 1000, taken at 1350: one kWmTimer, next due 1450, not three
    // back-to-back messages.
    if (remove) t.due = now + t.period;  // missed periods are not made up
    return true;
  }
  return false;
}

// Sets bit x % 64 of keyed[x / 64] for each of the n pixels of the row whose colour is the key k
// (alpha aside), and clears it for the others.
void KeyedPixels(const uint8_t* row, int32_t n, uint32_t k, uint64_t* keyed) {
  int32_t x = 0;
#if defined(__SSE2__)
  // Only the low 24 bits (B, G, R as the word is loaded) are compared. Masking with colour drops
  // the alpha byte before the comparison.
  const __m128i key = _mm_set1_epi32(static_cast<int>(k)), colour = _mm_set1_epi32(0x00FFFFFF);
  for (; x + 64 <= n; x += 64) {
    uint64_t bits = 0;
    for (int32_t j = 0; j < 64; j += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + static_cast<size_t>(x + j) * 4));
      const __m128i same = _mm_cmpeq_epi32(_mm_and_si128(v, colour), key);
      // Each 16-byte load covers 4 pixels; movemask yields their 4 match bits, placed at bits
      // j..j+3 of the word for this group of 64 pixels.
      bits |= uint64_t(static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(same)))) << j;
    }
    keyed[x / 64] = bits;
  }
#endif
  // Handles the pixels left after the 64-pixel SIMD blocks, or the whole row without SSE2. In the
  // last word, bits past n stay 0.
  for (; x < n; x += 64) {
    uint64_t bits = 0;
    for (int32_t j = 0; j < 64 && x + j < n; j++) {
      uint32_t v;
      std::memcpy(&v, row + static_cast<size_t>(x + j) * 4, 4);
      // Same test as the SIMD path, one pixel at a time through memcpy, which avoids an unaligned
      // load.
      bits |= uint64_t{(v & 0x00FFFFFFu) == k} << j;
    }
    keyed[x / 64] = bits;
  }
}

// A window's state, kept in the registry and read or written under its lock.
struct Win {
  WindowSpec spec;
  bool visible = false;
  uint32_t affinity = kAffinityNone;
  std::optional<Bgra> key;
  uint8_t alpha = 255;
  std::shared_ptr<Queue> q;
  // The surface, rows packed, and per row the runs of pixels that show as [from, to) columns.
  std::vector<uint8_t> px;
  int32_t sw = 0, sh = 0;
  // One entry per surface row, a flat list of pairs: [from0, to0, from1, to1, ...], ascending and
  // non-overlapping.
  std::vector<std::vector<int32_t>> runs;

  // visible alone makes a window a click target (WindowFromPoint). Being drawn and touching
  // monitors also needs a non-empty surface and not message-only.
  bool Shown() const { return visible && !spec.messageOnly && sw > 0 && sh > 0; }

  // Finds the runs of rows [from, to).
  void FindRuns(int32_t from, int32_t to) {
    runs.resize(static_cast<size_t>(sh));
    // k is unused when there is no key: each row then becomes a single run [0, sw).
    const uint32_t k = key ? (uint32_t{key->b} | uint32_t{key->g} << 8 | uint32_t{key->r} << 16) : 0;
    // One bit per column, rounded up to whole 64-bit words; e.g. sw 100 gives 2 words.
    std::vector<uint64_t> keyed(static_cast<size_t>(sw + 63) / 64);
    for (int32_t y = from; y < to; y++) {
      std::vector<int32_t>& out = runs[static_cast<size_t>(y)];
      out.clear();
      if (!key) {
        out.push_back(0);
        out.push_back(sw);
        continue;
      }
      KeyedPixels(px.data() + static_cast<size_t>(y) * static_cast<size_t>(sw) * 4, sw, k, keyed.data());
      // The runs are where the bits are clear: from each clear bit after a set one up to the next
      // set one.
      auto next = [&](int32_t x, bool set) {  // the first column from x whose bit is as asked, else sw
        while (x < sw) {
          const size_t w = static_cast<size_t>(x) / 64;
          const uint64_t word = (set ? keyed[w] : ~keyed[w]) >> (x % 64);
          // For set == false, bits past sw in the last word read as 1 after negation, so the
          // std::min clamps such a hit to sw.
          if (word != 0) return std::min(sw, x + std::countr_zero(word));
          x = static_cast<int32_t>((w + 1) * 64);
        }
        return sw;
      };
      // Example with sw 5 and key at columns 1 and 2 (keyed 0b00110): the first clear bit is 0 and
      // the next set bit is 1, giving run [0,1). The next clear bit is 3, and no set bit follows,
      // so the run ends at sw: [3,5).
      for (int32_t x = next(0, false); x < sw;) {
        const int32_t end = next(x, true);
        out.push_back(x);
        out.push_back(end);
        x = next(end, false);
      }
    }
  }
  void FindRuns() { FindRuns(0, sh); }
};

struct Registry {
  std::mutex mu;
  std::map<Window, Win> wins;
  std::vector<Window> z;  // bottom to top; the topmost band last
  // Handles only increase, so one is never reused while the process lives. Because wins is ordered
  // by handle, iteration follows creation order.
  Window next = 0x20000;

  Win* Find(Window w) {
    auto it = wins.find(w);
    return it == wins.end() ? nullptr : &it->second;
  }
  // Puts w at the top of its band.
  void Raise(Window w, const Win& win) {
    // Erasing first makes Raise both the insertion for a new window and the move for an existing
    // one. For message-only windows it just keeps them out of z.
    std::erase(z, w);
    if (win.spec.messageOnly) return;
    if (win.spec.exStyle & kExTopmost) {
      z.push_back(w);
      return;
    }
    // A non-topmost window goes just below the first topmost one, or to the end when there is
    // none.
    auto it = std::find_if(z.begin(), z.end(), [&](Window o) { return wins.at(o).spec.exStyle & kExTopmost; });
    z.insert(it, w);
  }
};
Registry& R() {
  static Registry* r = new Registry;  // used by threads until the process ends
  return *r;
}

// The queue of w's owner; none when w does not exist.
std::shared_ptr<Queue> QueueOf(Window w) {
  auto& r = R();
  std::lock_guard lk(r.mu);
  Win* win = r.Find(w);
  return win ? win->q : nullptr;
}

void Touch(std::initializer_list<std::optional<Rect>> rects) {
  for (const auto& r : rects) {
    if (r) internal::TouchArea(*r);
  }
}

std::atomic<AffinityFault> affinityFault{AffinityFault::kNone};
// A fault that takes the place of affinityFault once the next call has gone through.
std::mutex afterNextMu;
std::optional<AffinityFault> afterNext;
struct AffinityGate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};
AffinityGate& Gate() {
  static AffinityGate* g = new AffinityGate;
  return *g;
}

// The window that has the keyboard; 0 for none.
std::atomic<Window> foreground{0};
// Clears the keyboard window only when it is w. On a mismatch, the current value is written into
// the local copy of w, and foreground is unchanged.
void LoseForeground(Window w) { foreground.compare_exchange_strong(w, 0); }

}  // namespace

Window CreateWindow(const WindowSpec& spec) {
  // An empty rectangle (right == left) is accepted; only inverted ones are refused.
  if (spec.cls.empty() || spec.rect.right < spec.rect.left || spec.rect.bottom < spec.rect.top) return 0;
  auto q = Own();
  auto& r = R();
  std::lock_guard lk(r.mu);
  // The window starts hidden (visible false) with no surface, at the top of its band in z (unless
  // message-only).
  Window w = r.next++;
  Win& win = r.wins[w];
  win.spec = spec;
  win.q = std::move(q);
  r.Raise(w, win);
  return w;
}

bool DestroyWindow(Window w) {
  std::shared_ptr<Queue> q;
  std::optional<Rect> touched;
  {
    auto& r = R();
    std::lock_guard lk(r.mu);
    Win* win = r.Find(w);
    if (!win) return false;
    if (win->Shown()) touched = win->spec.rect;
    q = win->q;
    std::erase(r.z, w);
    r.wins.erase(w);
  }
  // Done after the registry lock is released. The queue lock is taken separately, so the two are
  // not held at once here.
  LoseForeground(w);
  {
    std::lock_guard lk(q->mu);
    std::erase_if(q->posted, [w](const Msg& m) { return m.window == w; });
    std::erase_if(q->timers, [w](const Queue::Timer& t) { return t.w == w; });
    std::erase(q->paint, w);
  }
  Touch({touched});
  return true;
}

std::optional<WindowInfo> GetWindowInfo(Window w) {
  auto& r = R();
  std::lock_guard lk(r.mu);
  Win* win = r.Find(w);
  if (!win) return std::nullopt;
  return WindowInfo{win->spec.cls, win->spec.title, win->spec.rect, win->spec.exStyle, win->visible,
                    win->spec.messageOnly, win->affinity, win->key, win->alpha};
}

bool SetWindowText(Window w, std::string_view title) {
  auto& r = R();
  std::lock_guard lk(r.mu);
  Win* win = r.Find(w);
  if (!win) return false;
  win->spec.title = std::string(title);
  return true;
}

bool SetForegroundWindow(Window w) {
  auto info = GetWindowInfo(w);
  if (!info || !info->visible || info->messageOnly) return false;
  foreground = w;
  return true;
}

Window GetForegroundWindow() { return foreground.load(); }

Window FindWindow(std::string_view cls, std::string_view title) {
  auto& r = R();
  std::lock_guard lk(r.mu);
  // Map order makes this the lowest matching handle, that is, the earliest created match.
  for (const auto& [w, win] : r.wins) {
    if (win.spec.cls == cls && (title.empty() || win.spec.title == title)) return w;
  }
  return 0;
}

std::vector<Window> ZOrder() {
  auto& r = R();
  std::lock_guard lk(r.mu);
  // z is kept bottom to top, so it is reversed here to report top first.
  return std::vector<Window>(r.z.rbegin(), r.z.rend());
}

bool SetWindowPos(Window w, std::optional<Rect> rect, uint32_t flags) {
  if (rect && (rect->right < rect->left || rect->bottom < rect->top)) return false;
  std::optional<Rect> before, after;
  {
    auto& r = R();
    std::lock_guard lk(r.mu);
    Win* win = r.Find(w);
    if (!win) return false;
    const bool wasShown = win->Shown();
    const Rect old = win->spec.rect;
    // For a window absent from z (message-only), oldPlace is z.size() both before and after, so it
    // never counts as restacked.
    const size_t oldPlace = std::find(r.z.begin(), r.z.end(), w) - r.z.begin();
    if (rect) win->spec.rect = *rect;
    if (flags & kPosTopmost) win->spec.exStyle |= kExTopmost;
    if (flags & (kPosTop | kPosTopmost)) r.Raise(w, *win);
    if (flags & kPosShow) win->visible = true;
    if (flags & kPosHide) {
      win->visible = false;
      LoseForeground(w);
    }
    const bool moved = win->spec.rect != old;
    const bool restacked = static_cast<size_t>(std::find(r.z.begin(), r.z.end(), w) - r.z.begin()) != oldPlace;
    // before/after mark the old and new areas for repaint. Moving a shown window touches both.
    // Hiding touches only the old area. Showing touches only the new one. An unchanged shown
    // window touches neither.
    if (wasShown && (moved || restacked || !win->Shown())) before = old;
    if (win->Shown() && (moved || restacked || !wasShown)) after = win->spec.rect;
  }
  Touch({before, after});
  return true;
}

bool ShowWindow(Window w, bool show) { return SetWindowPos(w, std::nullopt, show ? kPosShow : kPosHide); }

bool SetLayeredAttributes(Window w, std::optional<Bgra> colourKey, uint8_t alpha) {
  std::optional<Rect> touched;
  {
    auto& r = R();
    std::lock_guard lk(r.mu);
    Win* win = r.Find(w);
    if (!win || !(win->spec.exStyle & kExLayered)) return false;
    win->key = colourKey;
    win->alpha = alpha;
    // The runs depend on the key, so they are recomputed for the surface already held, whether or
    // not the key changed.
    if (!win->px.empty()) win->FindRuns();
    if (win->Shown()) touched = win->spec.rect;
  }
  Touch({touched});
  return true;
}

bool SetWindowDisplayAffinity(Window w, uint32_t affinity) {
  {
    auto& g = Gate();
    std::unique_lock lk(g.mu);
    // Blocks while HoldAffinity(true) is in force, before any check, so even an invalid call
    // waits.
    g.cv.wait(lk, [&] { return !g.held; });
  }
  // An invalid value fails here without consuming a pending after-next fault.
  if (affinity != kAffinityNone && affinity != kAffinityExclude) return false;
  AffinityFault fault;
  {
    std::lock_guard lk(afterNextMu);
    fault = affinityFault.load();
    // This call uses the fault read just above. The queued one becomes current for the calls after
    // it, and is consumed once.
    if (afterNext) affinityFault = *std::exchange(afterNext, std::nullopt);
  }
  if (fault == AffinityFault::kAffinityFails) return false;
  std::optional<Rect> touched;
  {
    auto& r = R();
    std::lock_guard lk(r.mu);
    Win* win = r.Find(w);
    if (!win) return false;
    // A call under kAffinityIgnored reports success, but the stored value becomes kAffinityNone
    // and no area is touched.
    if (fault == AffinityFault::kAffinityIgnored) {
      win->affinity = kAffinityNone;
      return true;
    }
    if (win->affinity != affinity && win->Shown()) touched = win->spec.rect;
    win->affinity = affinity;
  }
  Touch({touched});
  return true;
}

bool GetWindowDisplayAffinity(Window w, uint32_t* affinity) {
  auto& r = R();
  std::lock_guard lk(r.mu);
  Win* win = r.Find(w);
  if (!win) return false;
  *affinity = win->affinity;
  return true;
}

uint32_t GetDpiForWindow(Window) { return 96; }

bool PresentSurface(Window w, const uint8_t* bgra, int32_t width, int32_t height, size_t pitch) {
  return PresentSurface(w, bgra, width, height, pitch, {});
}

bool PresentSurface(Window w, const uint8_t* bgra, int32_t width, int32_t height, size_t pitch, std::span<const Rect> changed) {
  // A zero-sized picture needs no pixels, so bgra may then be null.
  if (width < 0 || height < 0 || (width > 0 && height > 0 && !bgra)) return false;
  std::vector<Rect> touched;
  {
    auto& r = R();
    std::lock_guard lk(r.mu);
    Win* win = r.Find(w);
    if (!win || win->spec.messageOnly) return false;
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    // Full path: rows are copied one by one because the source rows are pitch bytes apart while px
    // packs them. The whole window rectangle is touched if visible (even if the surface is now
    // empty).
    if (changed.empty() || win->sw != width || win->sh != height) {
      win->sw = width;
      win->sh = height;
      win->px.resize(rowBytes * static_cast<size_t>(height));
      for (int32_t y = 0; y < height; y++) {
        std::memcpy(win->px.data() + rowBytes * static_cast<size_t>(y), bgra + pitch * static_cast<size_t>(y), rowBytes);
      }
      win->FindRuns();
      if (win->visible) touched.push_back(win->spec.rect);
    } else {
      for (const Rect& c : changed) {
        // Each changed rectangle is clipped to the picture. Example: {-5, 2, 300, 4} on a 200-wide
        // picture becomes {0, 2, 200, 4}, and an empty result is skipped.
        const Rect k{std::max(c.left, 0), std::max(c.top, 0), std::min(c.right, width), std::min(c.bottom, height)};
        if (k.left >= k.right || k.top >= k.bottom) continue;
        for (int32_t y = k.top; y < k.bottom; y++) {
          const size_t at = static_cast<size_t>(k.left) * 4;
          std::memcpy(win->px.data() + rowBytes * static_cast<size_t>(y) + at, bgra + pitch * static_cast<size_t>(y) + at,
                      static_cast<size_t>(k.right - k.left) * 4);
        }
        win->FindRuns(k.top, k.bottom);
        const Rect& wr = win->spec.rect;
        // Picture coordinates are offset by the window origin. Example: window at (100,50) and
        // change {10,0,30,5} touch {110,50,130,55} on the desktop.
        if (win->visible) touched.push_back(Rect{wr.left + k.left, wr.top + k.top, wr.left + k.right, wr.top + k.bottom});
      }
    }
  }
  for (const Rect& t : touched) internal::TouchArea(t);
  return true;
}

bool InvalidateWindow(Window w) {
  std::shared_ptr<Queue> q = QueueOf(w);
  if (!q) return false;
  std::lock_guard lk(q->mu);
  // Repeated invalidation before the paint is taken still yields a single kWmPaint.
  if (std::find(q->paint.begin(), q->paint.end(), w) == q->paint.end()) q->paint.push_back(w);
  q->cv.notify_all();
  return true;
}

bool PostMessage(Window w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<Queue> q = QueueOf(w);
  if (!q) return false;
  std::lock_guard lk(q->mu);
  q->posted.push_back(Msg{w, message, wParam, lParam});
  q->cv.notify_all();
  return true;
}

bool GetMessage(Msg* m) {
  auto q = Own();
  std::unique_lock lk(q->mu);
  for (;;) {
    // kWmQuit is returned through m as well, so the caller sees it and the loop stops.
    if (TakeLocked(*q, m, true)) return m->message != kWmQuit;
    // Announced before every wait, so WaitIdle, woken through idleCv, can test whether the queue
    // has anything left to hand out.
    q->waiting = true;
    q->idleCv.notify_all();
    std::optional<uint64_t> next;
    // The sleep is bounded by the earliest due timer. A jump of the tick count wakes the thread
    // through WakeAll, so the loop rechecks against the new count.
    for (const auto& t : q->timers) next = next ? std::min(*next, t.due) : t.due;
    if (next) {
      const uint64_t now = Tick();
      // A due already reached gives a zero wait: the loop then finds the timer in TakeLocked.
      q->cv.wait_for(lk, std::chrono::milliseconds(*next > now ? *next - now : 0));
    } else {
      q->cv.wait(lk);
    }
    q->waiting = false;
  }
}

bool PeekMessage(Msg* m, bool remove) {
  auto q = Own();
  std::lock_guard lk(q->mu);
  return TakeLocked(*q, m, remove);
}

void PostQuitMessage() {
  auto q = Own();
  std::lock_guard lk(q->mu);
  q->posted.push_back(Msg{0, kWmQuit, 0, 0});
  q->cv.notify_all();
}

bool SetTimer(Window w, uintptr_t id, uint32_t ms) {
  std::shared_ptr<Queue> q = QueueOf(w);
  if (!q) return false;
  std::lock_guard lk(q->mu);
  std::erase_if(q->timers, [&](const Queue::Timer& t) { return t.w == w && t.id == id; });
  // A period below 10 ms is raised to 10; e.g. SetTimer(w, 1, 0) fires every 10 ms, the first 10
  // ms from now.
  const uint64_t period = std::max<uint32_t>(ms, 10);
  q->timers.push_back(Queue::Timer{w, id, period, Tick() + period});
  q->cv.notify_all();
  return true;
}

bool KillTimer(Window w, uintptr_t id) {
  std::shared_ptr<Queue> q = QueueOf(w);
  if (!q) return false;
  std::lock_guard lk(q->mu);
  return std::erase_if(q->timers, [&](const Queue::Timer& t) { return t.w == w && t.id == id; }) > 0;
}

uint64_t GetTickCount64() { return Tick(); }

Window WindowFromPoint(Point p) {
  auto& r = R();
  std::lock_guard lk(r.mu);
  for (auto it = r.z.rbegin(); it != r.z.rend(); ++it) {
    const Win& win = r.wins.at(*it);
    const Rect& rc = win.spec.rect;
    // This tests visible rather than Shown, so a visible window with no surface still takes the
    // click. Message-only windows are never in z.
    if (!win.visible || (win.spec.exStyle & kExTransparent)) continue;
    if (p.x >= rc.left && p.x < rc.right && p.y >= rc.top && p.y < rc.bottom) return *it;
  }
  return 0;
}

namespace {
void WakeAll() {
  std::vector<std::shared_ptr<Queue>> qs;
  {
    auto& a = AllQueues();
    std::lock_guard lk(a.mu);
    for (auto& w : a.all) {
      // Strong references are taken under the list lock, and each queue is notified after the lock
      // is released.
      if (auto q = w.lock()) qs.push_back(std::move(q));
    }
  }
  for (auto& q : qs) {
    std::lock_guard lk(q->mu);
    q->cv.notify_all();
  }
}
}  // namespace

void HoldTickCount(bool hold) {
  {
    auto& t = Ticks();
    std::lock_guard lk(t.mu);
    if (hold && !t.held) {
      t.held = TickLocked(t);
    } else if (!hold && t.held) {
      // Example: held at 5200 with real time 1000 sets offset to 4200, so the count goes on from
      // 5200 instead of jumping.
      t.offset = static_cast<int64_t>(*t.held) - RealMs();
      t.held.reset();
    }
  }
  WakeAll();
}

void AdvanceTickCount(uint64_t ms) {
  {
    auto& t = Ticks();
    std::lock_guard lk(t.mu);
    if (t.held) *t.held += ms;
    else t.offset += static_cast<int64_t>(ms);
  }
  WakeAll();
}

bool WaitIdle(Window w, uint32_t ms) {
  std::shared_ptr<Queue> q = QueueOf(w);
  if (!q) return false;
  std::unique_lock lk(q->mu);
  // The predicate is checked at once and then whenever the owner signals idleCv on entering its
  // wait. A post that arrives in between makes it false until the next wait.
  return q->idleCv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return q->waiting && !HasWorkLocked(*q, Tick()); });
}

void SetAffinityFault(AffinityFault f) {
  std::lock_guard lk(afterNextMu);
  affinityFault = f;
  afterNext.reset();
}

void SetAffinityFaultAfterNext(AffinityFault f) {
  std::lock_guard lk(afterNextMu);
  afterNext = f;
}

void HoldAffinity(bool hold) {
  auto& g = Gate();
  std::lock_guard lk(g.mu);
  g.held = hold;
  g.cv.notify_all();
}

namespace internal {

// Paints the windows into dst, whose first pixel is r's top-left corner. Windows are drawn bottom
// to top, so higher ones cover lower ones. A non-local composition (the captured picture) leaves
// out kAffinityExclude windows.
void ComposeWindowsLocked(Rect r, uint8_t* dst, size_t pitch, bool local) {
  auto& reg = R();
  std::lock_guard lk(reg.mu);
  for (Window w : reg.z) {
    const Win& win = reg.wins.at(w);
    if (!win.Shown() || (!local && win.affinity == kAffinityExclude)) continue;
    // Alpha matters only for layered windows: a non-layered window draws opaque whatever alpha
    // holds.
    if ((win.spec.exStyle & kExLayered) && win.alpha == 0) continue;
    const Rect& wr = win.spec.rect;
    // Drawing is clipped three ways: to the requested area, the window rectangle, and the size of
    // the picture it holds. A window larger than its picture shows nothing beyond it.
    const int32_t x0 = std::max(r.left, wr.left), x1 = std::min({r.right, wr.right, wr.left + win.sw});
    const int32_t y0 = std::max(r.top, wr.top), y1 = std::min({r.bottom, wr.bottom, wr.top + win.sh});
    if (x0 >= x1 || y0 >= y1) continue;
    const bool blend = (win.spec.exStyle & kExLayered) && win.alpha < 255;
    const uint32_t a = win.alpha, na = 255 - a;
    for (int32_t y = y0; y < y1; y++) {
      const size_t sy = static_cast<size_t>(y - wr.top);
      const uint8_t* srow = win.px.data() + sy * static_cast<size_t>(win.sw) * 4;
      uint8_t* drow = dst + static_cast<size_t>(y - r.top) * pitch;
      const std::vector<int32_t>& runs = win.runs[sy];
      for (size_t i = 0; i < runs.size(); i += 2) {
        const int32_t from = std::max(wr.left + runs[i], x0), to = std::min(wr.left + runs[i + 1], x1);
        if (from >= to) continue;
        const uint8_t* s = srow + static_cast<size_t>(from - wr.left) * 4;
        uint8_t* d = drow + static_cast<size_t>(from - r.left) * 4;
        const size_t n = static_cast<size_t>(to - from);
        if (!blend) {
          std::memcpy(d, s, n * 4);
          // Copying replaces the destination bytes, so the alpha byte is forced to 0xFF: presented
          // alpha bytes are ignored.
          for (size_t k = 0; k < n; k++) d[k * 4 + 3] = 0xFF;
          continue;
        }
        for (size_t k = 0; k < n * 4; k += 4) {
          // A rounded blend of the three colour bytes. Example: s 200, d 100, alpha 128 give
          // (25600 + 12700 + 127) / 255 = 150.
          for (size_t c = 0; c < 3; c++) d[k + c] = static_cast<uint8_t>((s[k + c] * a + d[k + c] * na + 127) / 255);
          d[k + 3] = 0xFF;
        }
      }
    }
  }
}

void BroadcastLocked(uint32_t message) {
  std::vector<std::pair<Window, std::shared_ptr<Queue>>> targets;
  {
    auto& r = R();
    std::lock_guard lk(r.mu);
    // Every window gets the message, hidden and message-only ones included. Each queue is locked
    // only after the registry lock is released.
    for (const auto& [w, win] : r.wins) targets.emplace_back(w, win.q);
  }
  for (auto& [w, q] : targets) {
    std::lock_guard lk(q->mu);
    q->posted.push_back(Msg{w, message, 0, 0});
    q->cv.notify_all();
  }
}

}  // namespace internal
}  // namespace vdesk
