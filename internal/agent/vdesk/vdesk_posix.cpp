// The virtual desktop: one process-wide BGRA framebuffer over the bounding box of its monitors.
//
// The base layer holds the picture and everything input left on it (click marks, typed marks,
// scrolled content); the windows (vdesk_window_posix.cpp) and then the pointer are drawn on top of
// every copy. Each monitor has a version that
// grows with every change of its pixels, so a duplication knows when it has something new.
//
// Capture reads a kept composition of the base layer and the captured windows: every change of the
// pixels marks its area, and the next copy composes only the marked areas again before it copies
// and draws the pointer on top. The local view is composed whole at every call.
#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/vdesk/vdesk_internal.h"
#include "internal/agent/vdesk/vdesk_window.h"

namespace vdesk {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Monitors are separated by ';' and each one is read by ParseMonitor; an unset or empty variable
// gives kDefaultLayout.
constexpr const char* kLayoutEnv = "BRINDLEMARK_VDESK_MONITORS";
constexpr std::string_view kDefaultLayout = "1920x1080@0,0:primary";
// The ticker moves on one cell each period, and NextTick reports wake times on multiples of this
// period.
constexpr auto kTickPeriod = std::chrono::milliseconds(100);
constexpr int kLineHeight = 16;
// For example, mouseData 240 gives 240 * 48 / 120 = 96 pixels, and -120 gives -48.
constexpr int kWheelStep = 48;  // pixels per wheel notch (120)
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kVkEscape = 0x1B, kVkPacket = 0xE7;

// r is in virtual-screen coordinates and the flags come from the layout options. The version
// starts at 1, which the duplication's seen_ relies on. scrollX and scrollY are where the
// monitor's view sits in its document.
struct Mon {
  Rect r;
  bool primary = false, gdi = false, noinfo = false, rot = false;
  uint64_t version = 1;
  int32_t scrollX = 0, scrollY = 0;
};

struct HookEntry {
  Hook id;
  KeyboardProc kbd;
  MouseProc mouse;
};

// Rounds toward negative infinity. For example, FloorDiv(-1, 7) is 0 - 1 = -1, where -1 / 7 gives
// 0, so document cells left of zero stay 7 pixels wide.
int32_t FloorDiv(int32_t a, int32_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Scrambles the bits, so that neighbouring word slots in DocRow get unrelated lengths and blanks.
uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

Bgra TitleColour(size_t index) {
  static constexpr std::array<Bgra, 6> kTitles = {
      Bgra{0xC0, 0x60, 0x20}, Bgra{0x30, 0x90, 0x30}, Bgra{0x30, 0x40, 0xB0},
      Bgra{0x90, 0x30, 0x90}, Bgra{0x20, 0x90, 0xA0}, Bgra{0x70, 0x70, 0x70}};
  // The six colours repeat by monitor index, so index 7 gets the colour of index 1.
  return kTitles[index % kTitles.size()];
}

// Parses "WxH@X,Y[:opt...]"; false on anything else.
bool ParseMonitor(std::string_view s, Mon& m) {
  // from_chars takes a leading '-' for int32_t, so negative positions parse. It fails when there
  // are no digits or the value overflows.
  auto num = [&](std::string_view& t, int32_t& v) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p == t.data()) return false;
    t.remove_prefix(static_cast<size_t>(p - t.data()));
    return true;
  };
  auto lit = [&](std::string_view& t, char c) {
    if (t.empty() || t.front() != c) return false;
    t.remove_prefix(1);
    return true;
  };
  int32_t w = 0, h = 0, x = 0, y = 0;
  // For example, "200x100@0,0:primary" gives w 200, h 100, x 0 and y 0, and leaves ":primary" in
  // s.
  if (!num(s, w) || !lit(s, 'x') || !num(s, h) || !lit(s, '@') || !num(s, x) || !lit(s, ',') || !num(s, y)) {
    return false;
  }
  // A zero or negative size rejects the monitor; negative positions are allowed.
  if (w <= 0 || h <= 0) return false;
  m.r = Rect{x, y, x + w, y + h};
  while (!s.empty()) {
    // Each option needs its own ':', and an empty or unknown option rejects the whole monitor, as
    // in "::primary".
    if (!lit(s, ':')) return false;
    size_t end = s.find(':');
    std::string_view opt = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    if (opt == "primary") m.primary = true;
    else if (opt == "gdi") m.gdi = true;
    else if (opt == "noinfo") m.noinfo = true;
    else if (opt == "rot") m.rot = true;
    else return false;
  }
  return true;
}

// Every member is read and written under mu. cv is notified after changes to pixels, the pointer
// or the layout, so AcquireNextFrame waiters look again.
class Desktop {
 public:
  std::mutex mu;
  std::condition_variable cv;

  // Reads the layout variable and rebuilds the desktop when it changed.
  void RefreshLayoutLocked() {
    const char* env = std::getenv(kLayoutEnv);
    std::string text = env && *env ? env : std::string(kDefaultLayout);
    // An unchanged layout text keeps the pixels, pointer, scroll positions and caret as they are.
    if (built_ && text == layout_) return;
    layout_ = text;
    built_ = true;
    mons_.clear();
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      Mon m;
      // A malformed monitor is dropped and the others still form the layout. If every monitor
      // fails, mons_ stays empty and vs_ is zero-sized.
      if (ParseMonitor(rest.substr(0, end), m)) mons_.push_back(m);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // A new generation makes every duplication made before it report kAccessLost.
    generation_++;
    vs_ = {};
    if (!mons_.empty()) {
      Rect u = mons_[0].r;
      for (const Mon& m : mons_) {
        u.left = std::min(u.left, m.r.left);
        u.top = std::min(u.top, m.r.top);
        u.right = std::max(u.right, m.r.right);
        u.bottom = std::max(u.bottom, m.r.bottom);
      }
      // For example, monitors 1920x1080@0,0 and 1280x1024@1920,0 give {0, 0, 3200, 1080}.
      vs_ = {u.left, u.top, u.right - u.left, u.bottom - u.top};
    }
    // The framebuffer covers the whole bounding box, and areas outside every monitor stay zero.
    fb_.assign(static_cast<size_t>(vs_.w) * static_cast<size_t>(vs_.h) * 4, 0);
    composedValid_ = false;
    stale_.clear();
    for (size_t i = 0; i < mons_.size(); i++) RenderMonitor(i);
    // The pointer starts at the centre of the virtual screen, unless a primary monitor exists;
    // then it starts at that monitor's centre.
    pointer_ = {vs_.x + vs_.w / 2, vs_.y + vs_.h / 2};
    for (const Mon& m : mons_) {
      if (m.primary) {
        pointer_ = {(m.r.left + m.r.right) / 2, (m.r.top + m.r.bottom) / 2};
        break;
      }
    }
    caretLine_ = caretCol_ = 0;
    lastTick_ = -1;
    // The first build posts nothing, and every later rebuild tells the windows the display
    // changed.
    if (generation_ > 1) internal::BroadcastLocked(kWmDisplayChange);
    cv.notify_all();
  }

  const std::vector<Mon>& Monitors() const { return mons_; }
  uint64_t Generation() const { return generation_; }
  VirtualScreen Virtual() const { return vs_; }

  // Brings the ticker up to date; called before every read of the pixels.
  void TickLocked() {
    if (!tickerOn_ || mons_.empty()) return;
    // The tick is the number of whole periods since the steady clock's epoch. Reads within the
    // same period return early, so they draw nothing and raise no versions.
    int64_t tick = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count() /
                   kTickPeriod.count();
    if (tick == lastTick_) return;
    lastTick_ = tick;
    DrawTickerLocked();
  }
  SteadyClock::time_point NextTick() const {
    if (!tickerOn_) return SteadyClock::time_point::max();
    // The time at which tick lastTick_ + 1 begins. While the ticker is off it returns max, so
    // waiters sleep only until their own deadline.
    return SteadyClock::time_point(kTickPeriod * (lastTick_ + 1));
  }
  void SetTicker(bool on) {
    tickerOn_ = on;
    // With lastTick_ at -1, the next TickLocked always draws.
    lastTick_ = -1;
  }

  // An index past the monitors gives 0.
  uint64_t VersionOf(size_t i) const { return i < mons_.size() ? mons_[i].version : 0; }

  // Copies the composed picture (base layer, windows and pointer) of a rectangle; the windows excluded
  // from capture only for the local view. A captured rectangle within the virtual screen comes from
  // the kept composition, brought up to date first.
  void ComposeLocked(Rect r, uint8_t* dst, size_t pitch, bool local) {
    const std::string desk = InputDesktopName();
    const bool inside = r.left >= vs_.x && r.top >= vs_.y && r.right <= vs_.x + vs_.w && r.bottom <= vs_.y + vs_.h;
    // The kept composition serves only capture of the normal desktop with r inside the virtual
    // screen. The local view, secure desktops and rectangles reaching outside are composed from
    // the layers each time.
    if (!local && desk == "Default" && inside) {
      UpdateComposedLocked();
      const size_t rowBytes = static_cast<size_t>(r.right - r.left) * 4;
      for (int32_t y = r.top; y < r.bottom; y++) {
        std::memcpy(dst + static_cast<size_t>(y - r.top) * pitch, composed_.data() + ComposedAt(r.left, y), rowBytes);
      }
    } else {
      ComposeLayersLocked(r, dst, pitch, local, desk);
    }
    // The pointer: a square of its colour with a black outline.
    Bgra pc = PointerColour();
    for (int32_t dy = -3; dy <= 3; dy++) {
      for (int32_t dx = -3; dx <= 3; dx++) {
        int32_t x = pointer_.x + dx, y = pointer_.y + dy;
        // The pointer is a 7x7 square drawn only into dst, so it never enters fb_ or composed_.
        // Its pixels outside r or outside every monitor are skipped.
        if (x < r.left || x >= r.right || y < r.top || y >= r.bottom || !Covered(x, y)) continue;
        uint8_t* p = dst + static_cast<size_t>(y - r.top) * pitch + static_cast<size_t>(x - r.left) * 4;
        bool edge = dx == -3 || dx == 3 || dy == -3 || dy == 3;
        p[0] = edge ? 0 : pc.b;
        p[1] = edge ? 0 : pc.g;
        p[2] = edge ? 0 : pc.r;
        p[3] = 0xFF;
      }
    }
  }

  Point Pointer() const { return pointer_; }
  void MovePointerLocked(Point p) {
    // max(w, 1) keeps the clamp range valid when the virtual screen is empty: with w 0, x is
    // clamped to vs_.x.
    p.x = std::clamp(p.x, vs_.x, vs_.x + std::max(vs_.w, 1) - 1);
    p.y = std::clamp(p.y, vs_.y, vs_.y + std::max(vs_.h, 1) - 1);
    if (p.x == pointer_.x && p.y == pointer_.y) return;
    TouchVersions(Around(pointer_, 3));  // the pointer is drawn over every copy, never kept
    pointer_ = p;
    // Only versions are raised, not stale areas, because the kept composition holds no pointer.
    TouchVersions(Around(pointer_, 3));
  }

  void ClickLocked(int button) {
    // The mark is a square of side 2 * kClickMarkRadius + 1, centred on the pointer.
    FillLocked(Around(pointer_, kClickMarkRadius), ClickColour(button));
  }

  void TypeLocked(uint16_t unit) {
    // Fills the caret cell, then moves the caret 8 pixels right, wrapping to the next line when
    // another cell plus a 16-pixel margin would pass the monitor's right edge. On a 200-wide
    // monitor at x 0, column 20 ends at 182, and 182 + 24 > 200, so the character after it starts
    // a new line.
    Rect cell = CaretLocked();
    FillLocked(cell, MarkColour(unit));
    caretCol_++;
    const Mon* m = CaretMonitor();
    if (m && cell.right + 8 + 16 > m->r.right) {
      caretCol_ = 0;
      caretLine_++;
      if (m->r.top + 40 + (caretLine_ + 1) * 14 + 16 > m->r.bottom) caretLine_ = 0;
    }
  }

  Rect CaretLocked() const {
    const Mon* m = CaretMonitor();
    if (!m) return {};
    // Each cell is 6x10, at 16 + col * 8 and 40 + line * 14 from the monitor's top-left corner.
    int32_t x = m->r.left + 16 + caretCol_ * 8, y = m->r.top + 40 + caretLine_ * 14;
    return Rect{x, y, x + 6, y + 10};
  }

  // Scrolls the monitor under the pointer by whole pixels; new content comes from its document.
  void ScrollLocked(int32_t dx, int32_t dy) {
    for (size_t i = 0; i < mons_.size(); i++) {
      Mon& m = mons_[i];
      // Only the first monitor holding the pointer scrolls; a pointer in a gap between monitors
      // scrolls nothing.
      if (pointer_.x < m.r.left || pointer_.x >= m.r.right || pointer_.y < m.r.top || pointer_.y >= m.r.bottom) continue;
      int32_t w = m.r.right - m.r.left, h = m.r.bottom - m.r.top;
      dx = std::clamp(dx, -w, w);
      // Clamping to the monitor's size keeps the memmove lengths non-negative; a full-size scroll
      // renders the whole monitor again.
      dy = std::clamp(dy, -h, h);
      // Content moves by (dx, dy): the document's view moves the other way.
      m.scrollX -= dx;
      // The new scroll values are set before rendering, so the freshly drawn rows and columns
      // continue the shifted content.
      m.scrollY -= dy;
      if (dy != 0) {
        size_t rowBytes = static_cast<size_t>(w) * 4;
        if (dy > 0) {
          // Content moving down is copied bottom-up, so no source row is overwritten before it is
          // read. The top dy rows then come fresh from the document.
          for (int32_t y = h - 1; y >= dy; y--) std::memmove(Px(m.r.left, m.r.top + y), Px(m.r.left, m.r.top + y - dy), rowBytes);
          RenderRows(i, 0, dy);
        } else {
          // Content moving up is copied top-down. With h 100 and dy -48, rows 0 to 51 take rows 48
          // to 99, and rows 52 to 99 are rendered.
          for (int32_t y = 0; y < h + dy; y++) std::memmove(Px(m.r.left, m.r.top + y), Px(m.r.left, m.r.top + y - dy), rowBytes);
          RenderRows(i, h + dy, h);
        }
      }
      if (dx != 0) {
        for (int32_t y = 0; y < h; y++) {
          uint8_t* row = Px(m.r.left, m.r.top + y);
          // Each row shifts within itself, and memmove allows the overlap.
          if (dx > 0) std::memmove(row + static_cast<size_t>(dx) * 4, row, static_cast<size_t>(w - dx) * 4);
          else std::memmove(row, row - static_cast<ptrdiff_t>(dx) * 4, static_cast<size_t>(w + dx) * 4);
        }
        // The exposed monitor-local columns are [0, dx) for dx > 0, and [w + dx, w) otherwise.
        RenderColumns(i, dx > 0 ? 0 : w + dx, dx > 0 ? dx : w);
      }
      m.version++;
      MarkStale(m.r);
      // The ticker strip moved with the content, so once the ticker has drawn, it is drawn again
      // at its fixed place.
      if (lastTick_ >= 0 && tickerOn_) DrawTickerLocked();
      return;
    }
  }

  void TouchLocked(Rect r) { Touch(r); }

  // Hooks are kept in install order and run newest first. nextHook starts at 1, so the 0 that the
  // install functions return on failure is never a real id.
  std::vector<HookEntry> hooks;
  Hook nextHook = 1;
  bool failHooks = false;
  std::vector<Input> lastInjected;
  uint32_t lastInputError = 0;

 private:
  uint8_t* Px(int32_t x, int32_t y) {
    // x and y must lie inside vs_; no bounds are checked.
    return fb_.data() + (static_cast<size_t>(y - vs_.y) * static_cast<size_t>(vs_.w) + static_cast<size_t>(x - vs_.x)) * 4;
  }
  const uint8_t* Px(int32_t x, int32_t y) const {
    return fb_.data() + (static_cast<size_t>(y - vs_.y) * static_cast<size_t>(vs_.w) + static_cast<size_t>(x - vs_.x)) * 4;
  }
  bool Covered(int32_t x, int32_t y) const {
    for (const Mon& m : mons_) {
      if (x >= m.r.left && x < m.r.right && y >= m.r.top && y < m.r.bottom) return true;
    }
    return false;
  }
  static Rect Around(Point p, int32_t rad) { return Rect{p.x - rad, p.y - rad, p.x + rad + 1, p.y + rad + 1}; }

  // A change of the pixels in r: the versions of the monitors it touches grow and the kept
  // composition is made again there.
  void Touch(Rect r) {
    TouchVersions(r);
    MarkStale(r);
  }
  void TouchVersions(Rect r) {
    for (Mon& m : mons_) {
      // Half-open overlap: a rectangle that only touches a monitor's edge raises nothing.
      if (r.left < m.r.right && m.r.left < r.right && r.top < m.r.bottom && m.r.top < r.bottom) m.version++;
    }
  }

  // The base layer and the windows over r without the pointer, into BGRA rows pitch bytes apart;
  // desk is the input desktop's name.
  void ComposeLayersLocked(Rect r, uint8_t* dst, size_t pitch, bool local, std::string_view desk) const {
    int32_t w = r.right - r.left, h = r.bottom - r.top;
    // dst is cleared first, so points outside every monitor come out black.
    for (int32_t row = 0; row < h; row++) std::memset(dst + static_cast<size_t>(row) * pitch, 0, static_cast<size_t>(w) * 4);
    for (const Mon& m : mons_) {
      Rect c{std::max(r.left, m.r.left), std::max(r.top, m.r.top), std::min(r.right, m.r.right),
             std::min(r.bottom, m.r.bottom)};
      if (c.left >= c.right || c.top >= c.bottom) continue;
      if (desk != "Default") {  // a secure desktop: its own picture in place of the base layer
        Bgra sc = SecureDesktopColour(desk);
        for (int32_t y = c.top; y < c.bottom; y++) {
          uint8_t* p = dst + static_cast<size_t>(y - r.top) * pitch + static_cast<size_t>(c.left - r.left) * 4;
          for (int32_t x = c.left; x < c.right; x++, p += 4) {
            p[0] = sc.b;
            p[1] = sc.g;
            p[2] = sc.r;
            p[3] = 0xFF;
          }
        }
        continue;
      }
      for (int32_t y = c.top; y < c.bottom; y++) {
        std::memcpy(dst + static_cast<size_t>(y - r.top) * pitch + static_cast<size_t>(c.left - r.left) * 4,
                    Px(c.left, y), static_cast<size_t>(c.right - c.left) * 4);
      }
    }
    if (desk == "Default") internal::ComposeWindowsLocked(r, dst, pitch, local);  // windows live on the normal desktop
  }

  // The kept composition: what capture shows of the normal desktop without the pointer, over the
  // whole virtual screen, and the areas changed since it was last brought up to date. Many areas
  // merge into their bounding box.
  static constexpr size_t kMaxStale = 16;
  std::vector<uint8_t> composed_;
  bool composedValid_ = false;
  std::vector<Rect> stale_;

  // While the kept composition is invalid, nothing is tracked, because the next update composes
  // everything. Areas are clipped to the virtual screen, and an area inside one already kept is
  // dropped. The 17th area collapses the list into one bounding box.
  void MarkStale(Rect r) {
    if (!composedValid_) return;
    r = Rect{std::max(r.left, vs_.x), std::max(r.top, vs_.y), std::min(r.right, vs_.x + vs_.w), std::min(r.bottom, vs_.y + vs_.h)};
    if (r.left >= r.right || r.top >= r.bottom) return;
    for (const Rect& s : stale_) {
      if (s.left <= r.left && s.top <= r.top && s.right >= r.right && s.bottom >= r.bottom) return;
    }
    stale_.push_back(r);
    if (stale_.size() <= kMaxStale) return;
    Rect u = stale_[0];
    for (const Rect& s : stale_) {
      u = Rect{std::min(u.left, s.left), std::min(u.top, s.top), std::max(u.right, s.right), std::max(u.bottom, s.bottom)};
    }
    stale_.assign(1, u);
  }

  size_t ComposedAt(int32_t x, int32_t y) const {
    return (static_cast<size_t>(y - vs_.y) * static_cast<size_t>(vs_.w) + static_cast<size_t>(x - vs_.x)) * 4;
  }

  void UpdateComposedLocked() {
    const size_t pitch = static_cast<size_t>(vs_.w) * 4;
    // The first update after a rebuild composes the whole screen at once and forgets any marks.
    if (!composedValid_) {
      composed_.resize(pitch * static_cast<size_t>(vs_.h));
      ComposeLayersLocked(Rect{vs_.x, vs_.y, vs_.x + vs_.w, vs_.y + vs_.h}, composed_.data(), pitch, false, "Default");
      composedValid_ = true;
      stale_.clear();
      return;
    }
    for (const Rect& s : stale_) {
      // Each stale area is written in place, with the full-screen row pitch, starting at its own
      // offset.
      ComposeLayersLocked(s, composed_.data() + ComposedAt(s.left, s.top), pitch, false, "Default");
    }
    stale_.clear();
  }

  void FillLocked(Rect r, Bgra c) {
    // Fills only inside each monitor, so gaps stay untouched; MarkStale clips the unclipped r that
    // Touch receives.
    for (const Mon& m : mons_) {
      Rect k{std::max(r.left, m.r.left), std::max(r.top, m.r.top), std::min(r.right, m.r.right),
             std::min(r.bottom, m.r.bottom)};
      for (int32_t y = k.top; y < k.bottom; y++) {
        for (int32_t x = k.left; x < k.right; x++) {
          uint8_t* p = Px(x, y);
          p[0] = c.b;
          p[1] = c.g;
          p[2] = c.r;
          p[3] = 0xFF;
        }
      }
    }
    Touch(r);
  }

  // The primary monitor is used, else the first one, else null when there are none.
  const Mon* CaretMonitor() const {
    for (const Mon& m : mons_) {
      if (m.primary) return &m;
    }
    return mons_.empty() ? nullptr : &mons_[0];
  }

  // The document of a monitor: a title band in the monitor's colour, then lines of dark word
  // blocks on white, endless in every direction. Writes w pixels of document row docY from docX.
  static void DocRow(size_t index, int32_t docX, int32_t docY, int32_t w, uint8_t* dst) {
    static constexpr Bgra kPaper{0xF8, 0xF8, 0xF8}, kInk{0x38, 0x30, 0x30};
    auto put = [](uint8_t* p, Bgra c) {
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 0xFF;
    };
    int32_t line = FloorDiv(docY, kLineHeight);
    int32_t r = docY - line * kLineHeight;
    if (line == 0 || line == 1 || r < 4 || r >= 12) {
      Bgra c = (line == 0 || line == 1) ? TitleColour(index) : kPaper;
      for (int32_t x = 0; x < w; x++) put(dst + static_cast<size_t>(x) * 4, c);
      return;
    }
    // Words of 3 to 10 glyphs of 7 pixels in slots of 12 glyphs, some slots empty.
    int32_t word = INT32_MIN, len = 0;
    bool blank = true;
    for (int32_t x = 0; x < w; x++) {
      // Cells are 7 pixels wide and slots hold 12 cells. The hash of line, slot and monitor index
      // gives a length of 3 to 10 glyphs, and about one slot in seven is blank.
      int32_t cell = FloorDiv(docX + x, 7);
      int32_t wd = FloorDiv(cell, 12);
      // The hash is computed again only on entering a new slot.
      if (wd != word) {
        word = wd;
        uint32_t hsh = Mix(static_cast<uint32_t>(line) * 0x9E3779B1U ^ static_cast<uint32_t>(word) * 0x85EBCA77U ^
                           static_cast<uint32_t>(index));
        len = 3 + static_cast<int32_t>(hsh % 8);
        blank = (hsh >> 8) % 7 == 0;
      }
      put(dst + static_cast<size_t>(x) * 4, (blank || cell - word * 12 >= len) ? kPaper : kInk);
    }
  }

  void RenderRows(size_t i, int32_t from, int32_t to) {
    const Mon& m = mons_[i];
    // Renders monitor-local rows [from, to); document row y + scrollY starts at document column
    // scrollX.
    for (int32_t y = from; y < to; y++) DocRow(i, m.scrollX, y + m.scrollY, m.r.right - m.r.left, Px(m.r.left, m.r.top + y));
  }
  void RenderColumns(size_t i, int32_t from, int32_t to) {
    const Mon& m = mons_[i];
    // Renders monitor-local columns [from, to) of every row of the monitor.
    for (int32_t y = 0; y < m.r.bottom - m.r.top; y++) DocRow(i, from + m.scrollX, y + m.scrollY, to - from, Px(m.r.left + from, m.r.top + y));
  }
  void RenderMonitor(size_t i) { RenderRows(i, 0, mons_[i].r.bottom - mons_[i].r.top); }

  // A strip of 16 cells at the top right of the caret's monitor with one lit cell that walks on.
  void DrawTickerLocked() {
    const Mon* m = CaretMonitor();
    if (!m) return;
    // The strip is 128 by 16 and sits 8 pixels in from the top and right edges. Its left and
    // bottom are clipped to a small monitor, but cells are still counted from the unclipped start,
    // so they keep their places.
    Rect strip{m->r.right - 136, m->r.top + 8, m->r.right - 8, m->r.top + 24};
    strip.left = std::max(strip.left, m->r.left);
    for (int32_t y = strip.top; y < std::min(strip.bottom, m->r.bottom); y++) {
      for (int32_t x = strip.left; x < strip.right; x++) {
        int32_t cell = (x - (m->r.right - 136)) / 8;
        // The lit cell is lastTick_ mod 16, made non-negative.
        bool lit = cell == static_cast<int32_t>(((lastTick_ % 16) + 16) % 16);
        uint8_t* p = Px(x, y);
        p[0] = lit ? 0x20 : 0x40;
        p[1] = lit ? 0xE0 : 0x40;
        p[2] = lit ? 0xF0 : 0x40;
        p[3] = 0xFF;
      }
    }
    // Raising the versions here gives duplications a new frame each tick.
    Touch(strip);
  }

  std::string layout_;
  bool built_ = false;
  std::vector<Mon> mons_;
  uint64_t generation_ = 0;
  VirtualScreen vs_;
  std::vector<uint8_t> fb_;
  Point pointer_;
  int32_t caretLine_ = 0, caretCol_ = 0;
  bool tickerOn_ = true;
  int64_t lastTick_ = -1;
};

// Lives for the whole process: threads of the module may read it until the very end.
Desktop& D() {
  // Never deleted, so no destructor runs at process exit.
  static Desktop* d = new Desktop;
  return *d;
}

// Handles are monitor indices offset by 0x10000. IndexOf rejects lower values and indices past the
// current count, so after a layout change an old handle names whichever monitor now has that
// index.
Monitor HandleOf(size_t i) { return static_cast<Monitor>(0x10000 + i); }
bool IndexOf(Monitor h, size_t& i) {
  if (h < 0x10000) return false;
  i = h - 0x10000;
  return i < D().Monitors().size();
}

class VirtualDuplication final : public Duplication {
 public:
  VirtualDuplication(size_t index, uint64_t gen, Rect r, bool rot) : index_(index), gen_(gen), r_(r), rot_(rot) {}

  Desc Description() const override {
    // Width and height come from the monitor's rect, and the last field is 2 for a "rot" monitor,
    // otherwise 1.
    return Desc{r_.right - r_.left, r_.bottom - r_.top, 87, rot_ ? 2 : 1};
  }

  Acquire AcquireNextFrame(uint32_t timeoutMs, int64_t* lastPresentTime) override {
    Desktop& d = D();
    std::unique_lock lk(d.mu);
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Access is lost once the layout has been rebuilt or the calling thread leaves the input
      // desktop.
      if (d.Generation() != gen_ || !ThreadOnInputDesktop()) return Acquire::kAccessLost;
      // Ticking before reading the version lets the ticker's own drawing count as a new frame.
      d.TickLocked();
      uint64_t v = d.VersionOf(index_);
      if (v != seen_) {
        seen_ = v;
        *lastPresentTime = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count();
        return Acquire::kFrame;
      }
      auto now = SteadyClock::now();
      if (now >= deadline) return Acquire::kTimeout;
      // Waking at the next tick as well as on notifications lets a due tick draw even when nothing
      // else changes; spurious wakeups just loop.
      d.cv.wait_until(lk, std::min(deadline, d.NextTick()));
    }
  }

  void CopyFrame(uint8_t* dst, size_t pitch) override {
    Desktop& d = D();
    std::lock_guard lk(d.mu);
    // A duplication from an older layout copies nothing and leaves dst as it was.
    if (d.Generation() != gen_) return;
    d.ComposeLocked(r_, dst, pitch, false);
  }

  void ReleaseFrame() override {}

 private:
  size_t index_;
  uint64_t gen_;
  Rect r_;
  bool rot_;
  uint64_t seen_ = 0;  // versions start at 1, so the first acquire returns at once
};

// Button flags map to their messages, and any other flag gives 0.
uintptr_t MouseMsg(uint32_t flag) {
  switch (flag) {
    case kMouseLeftDown: return kWmLButtonDown;
    case kMouseLeftUp: return kWmLButtonUp;
    case kMouseRightDown: return kWmRButtonDown;
    case kMouseRightUp: return kWmRButtonUp;
    case kMouseMiddleDown: return kWmMButtonDown;
    case kMouseMiddleUp: return kWmMButtonUp;
    default: return 0;
  }
}

// Runs the hooks of one kind; true when one of them swallowed the event.
bool RunKeyboardHooks(uintptr_t msg, const KeyboardEvent& ev) {
  // The hooks are copied under the lock and called without it, so a hook may call functions that
  // take mu, such as Unhook. The newest hook runs first, and the first nonzero result swallows the
  // event.
  std::vector<HookEntry> hooks;
  {
    std::lock_guard lk(D().mu);
    hooks = D().hooks;
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    if (it->kbd && it->kbd(kHcAction, msg, &ev) != 0) return true;
  }
  return false;
}
bool RunMouseHooks(uintptr_t msg, const MouseEvent& ev) {
  std::vector<HookEntry> hooks;
  {
    std::lock_guard lk(D().mu);
    hooks = D().hooks;
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    if (it->mouse && it->mouse(kHcAction, msg, &ev) != 0) return true;
  }
  return false;
}

// A button press or release at p: to the window there (as its button message with the client
// position), else a press leaves its mark on the desktop.
void ButtonEffect(Point p, int button, bool down) {
  static constexpr std::array<uint32_t, 3> kDown = {kWmLButtonDown, kWmRButtonDown, kWmMButtonDown};
  static constexpr std::array<uint32_t, 3> kUp = {kWmLButtonUp, kWmRButtonUp, kWmMButtonUp};
  if (Window w = WindowFromPoint(p)) {
    if (auto info = GetWindowInfo(w)) {
      // A press activates the window unless it is kExNoActivate.
      if (down && !(info->exStyle & kExNoActivate)) SetForegroundWindow(w);
      // Client coordinates are cut to 16 bits and packed x low, y high. For example, (110, 60) in
      // a window at (100, 50) gives 10 | 10 << 16.
      const auto cx = static_cast<uint32_t>(p.x - info->rect.left) & 0xFFFF, cy = static_cast<uint32_t>(p.y - info->rect.top) & 0xFFFF;
      PostMessage(w, down ? kDown[static_cast<size_t>(button)] : kUp[static_cast<size_t>(button)], 0,
                  static_cast<intptr_t>(cx | cy << 16));
      return;
    }
  }
  // Outside windows, only a press marks the desktop; a release does nothing.
  if (!down) return;
  std::lock_guard lk(D().mu);
  D().ClickLocked(button);
  D().cv.notify_all();
}

void KeyEffect(uint16_t unit, bool up) {
  if (up) return;
  Desktop& d = D();
  std::lock_guard lk(d.mu);
  // Refreshing first makes a keystroke after a layout change use the new monitors.
  d.RefreshLayoutLocked();
  d.TypeLocked(unit);
  d.cv.notify_all();
}

void ApplyKeyboard(const Input& in, bool injected) {
  bool up = (in.flags & kKeyUp) != 0;
  uint32_t vk = in.vk;
  uint16_t unit = 0;
  // A Unicode event reports the packet key and marks with the character itself. A scan-code event
  // reports Escape only for scan 0x01 and 0 otherwise. Non-Unicode marks use 0xF000 | scan or
  // 0xF000 | vk.
  if (in.flags & kKeyUnicode) {
    vk = kVkPacket;
    unit = in.scan;
  } else if (in.flags & kKeyScanCode) {
    vk = in.scan == 0x01 ? kVkEscape : 0;
    unit = static_cast<uint16_t>(0xF000 | in.scan);
  } else {
    unit = static_cast<uint16_t>(0xF000 | in.vk);
  }
  // The extended bit of the input passes straight into the event's flags.
  KeyboardEvent ev{vk, in.scan, (injected ? kLlkhfInjected : 0u) | (up ? kLlkhfUp : 0u) | (in.flags & kKeyExtended)};
  if (RunKeyboardHooks(up ? kWmKeyUp : kWmKeyDown, ev)) return;
  KeyEffect(unit, up);
}

void ApplyMouse(const Input& in, bool injected) {
  Desktop& d = D();
  uint32_t llflags = injected ? kLlmhfInjected : 0;
  if (in.flags & kMouseMove) {
    Point p;
    {
      std::lock_guard lk(d.mu);
      d.RefreshLayoutLocked();
      VirtualScreen vs = d.Virtual();
      p = d.Pointer();
      if (in.flags & kMouseAbsolute) {
        VirtualScreen area = vs;
        // The 0..65535 range covers the primary monitor unless kMouseVirtualDesk is set; with no
        // primary monitor it covers the virtual screen.
        if (!(in.flags & kMouseVirtualDesk)) {
          for (const Mon& m : d.Monitors()) {
            if (m.primary) {
              area = {m.r.left, m.r.top, m.r.right - m.r.left, m.r.bottom - m.r.top};
              break;
            }
          }
        }
        int64_t ax = std::clamp<int64_t>(in.dx, 0, 65535), ay = std::clamp<int64_t>(in.dy, 0, 65535);
        // Rounds to the nearest pixel. On a 200-wide area, 65535 gives 199 and 32768 gives 100.
        p.x = area.x + static_cast<int32_t>((ax * (std::max(area.w, 1) - 1) + 32767) / 65535);
        p.y = area.y + static_cast<int32_t>((ay * (std::max(area.h, 1) - 1) + 32767) / 65535);
      } else {
        p.x += in.dx;
        // Relative moves are not clamped here: hooks see the unclamped point, and
        // MovePointerLocked clamps it.
        p.y += in.dy;
      }
    }
    // A swallowed move leaves the pointer where it was.
    if (!RunMouseHooks(kWmMouseMove, MouseEvent{p.x, p.y, 0, llflags})) {
      std::lock_guard lk(d.mu);
      d.MovePointerLocked(p);
      d.cv.notify_all();
    }
  }
  static constexpr std::array<std::pair<uint32_t, int>, 6> kButtons = {
      std::pair{kMouseLeftDown, 0}, std::pair{kMouseLeftUp, -1}, std::pair{kMouseRightDown, 1},
      std::pair{kMouseRightUp, -1}, std::pair{kMouseMiddleDown, 2}, std::pair{kMouseMiddleUp, -1}};
  // Every flag set in one input is handled in table order, so a single input can carry a press and
  // a release. The release entries hold -1, and their button index comes from the flag.
  for (auto [flag, button] : kButtons) {
    if (!(in.flags & flag)) continue;
    // Read after any move in the same input, so the press lands at the new position.
    Point p = PointerPos();
    if (RunMouseHooks(MouseMsg(flag), MouseEvent{p.x, p.y, 0, llflags})) continue;
    ButtonEffect(p, button >= 0 ? button : (flag == kMouseLeftUp ? 0 : flag == kMouseRightUp ? 1 : 2), button >= 0);
  }
  for (uint32_t flag : {kMouseWheel, kMouseHWheel}) {
    if (!(in.flags & flag)) continue;
    Point p = PointerPos();
    if (RunMouseHooks(flag == kMouseWheel ? kWmMouseWheel : kWmMouseHWheel, MouseEvent{p.x, p.y, in.mouseData, llflags})) {
      continue;
    }
    int32_t amount = static_cast<int32_t>(in.mouseData) * kWheelStep / 120;
    std::lock_guard lk(d.mu);
    // A positive wheel amount moves content down. The horizontal amount is negated, so a positive
    // horizontal wheel moves content left.
    if (flag == kMouseWheel) d.ScrollLocked(0, amount);
    else d.ScrollLocked(-amount, 0);
    d.cv.notify_all();
  }
}

}  // namespace

void EnumDisplayMonitors(const std::function<bool(Monitor)>& fn) {
  // The count is taken under the lock and fn is called without it, so fn can call GetMonitorInfo;
  // a layout change during the loop can leave later handles invalid.
  size_t n;
  {
    std::lock_guard lk(D().mu);
    D().RefreshLayoutLocked();
    n = D().Monitors().size();
  }
  for (size_t i = 0; i < n; i++) {
    if (!fn(HandleOf(i))) return;
  }
}

bool GetMonitorInfo(Monitor m, Rect* rect, bool* primary) {
  std::lock_guard lk(D().mu);
  size_t i;
  // A "noinfo" monitor refuses its info. The layout is not refreshed here.
  if (!IndexOf(m, i) || D().Monitors()[i].noinfo) return false;
  *rect = D().Monitors()[i].r;
  *primary = D().Monitors()[i].primary;
  return true;
}

VirtualScreen GetVirtualScreen() {
  std::lock_guard lk(D().mu);
  D().RefreshLayoutLocked();
  return D().Virtual();
}

// Ignores its argument and always reports success.
int SetProcessDpiAwarenessContext(intptr_t) { return 1; }

bool ScreenCopy(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst, size_t pitch) {
  Desktop& d = D();
  std::lock_guard lk(d.mu);
  // Fails with no monitors, an empty size, or a calling thread that is not on the input desktop.
  // The layout is not refreshed here.
  if (d.Monitors().empty() || w <= 0 || h <= 0 || !ThreadOnInputDesktop()) return false;
  d.TickLocked();
  d.ComposeLocked(Rect{x, y, x + w, y + h}, dst, pitch, false);
  return true;
}

std::unique_ptr<Duplication> DuplicateOutput(Monitor m) {
  Desktop& d = D();
  std::lock_guard lk(d.mu);
  size_t i;
  // A "gdi" monitor gives no duplication.
  if (!IndexOf(m, i) || d.Monitors()[i].gdi) return nullptr;
  const Mon& mon = d.Monitors()[i];
  return std::make_unique<VirtualDuplication>(i, d.Generation(), mon.r, mon.rot);
}

uint32_t SendInput(uint32_t count, const Input* inputs, int sizeOfInput) {
  // A size mismatch, or null inputs with a nonzero count, sets the invalid-parameter error.
  // lastInputError is never cleared on success.
  if (sizeOfInput != static_cast<int>(sizeof(Input)) || (count > 0 && !inputs)) {
    std::lock_guard lk(D().mu);
    D().lastInputError = kErrorInvalidParameter;
    return 0;
  }
  if (!ThreadOnInputDesktop()) {  // input for another desktop goes nowhere
    std::lock_guard lk(D().mu);
    D().lastInputError = kErrorAccessDenied;
    return 0;
  }
  {
    std::lock_guard lk(D().mu);
    // The whole batch is recorded before any event applies, swallowed events included.
    D().lastInjected.assign(inputs, inputs + count);
  }
  for (uint32_t i = 0; i < count; i++) {
    if (inputs[i].type == Input::kKeyboard) ApplyKeyboard(inputs[i], true);
    else ApplyMouse(inputs[i], true);
  }
  // Reports every event as sent, even those a hook swallowed.
  return count;
}

uint32_t GetLastInputError() {
  std::lock_guard lk(D().mu);
  return D().lastInputError;
}

Hook SetKeyboardHook(KeyboardProc proc) {
  std::lock_guard lk(D().mu);
  // While failHooks is set, or proc is empty, installation returns 0.
  if (D().failHooks || !proc) return 0;
  Hook id = D().nextHook++;
  D().hooks.push_back(HookEntry{id, proc, nullptr});
  return id;
}

Hook SetMouseHook(MouseProc proc) {
  std::lock_guard lk(D().mu);
  if (D().failHooks || !proc) return 0;
  Hook id = D().nextHook++;
  D().hooks.push_back(HookEntry{id, nullptr, proc});
  return id;
}

bool Unhook(Hook h) {
  std::lock_guard lk(D().mu);
  auto& hooks = D().hooks;
  // Removes the entry with that id; an unknown id gives false.
  auto it = std::find_if(hooks.begin(), hooks.end(), [h](const HookEntry& e) { return e.id == h; });
  if (it == hooks.end()) return false;
  hooks.erase(it);
  return true;
}

// Always 0; hooks are chained by RunKeyboardHooks and RunMouseHooks, not by this call.
intptr_t CallNextHook() { return 0; }

// Local input carries no injected flag. A swallowed key returns false; otherwise the foreground
// window gets the key message, and with no foreground window the key marks the desktop.
bool LocalKey(uint16_t vk, bool up) {
  KeyboardEvent ev{vk, 0, up ? kLlkhfUp : 0u};
  if (RunKeyboardHooks(up ? kWmKeyUp : kWmKeyDown, ev)) return false;
  if (Window f = GetForegroundWindow()) {
    PostMessage(f, static_cast<uint32_t>(up ? kWmKeyUp : kWmKeyDown), vk);
    return true;
  }
  KeyEffect(static_cast<uint16_t>(0xF000 | vk), up);
  return true;
}

bool LocalChar(uint16_t unit) {
  constexpr uint32_t kPacket = 0xE7;
  bool swallowed = RunKeyboardHooks(kWmKeyDown, KeyboardEvent{kPacket, unit, 0});
  // The up event runs even when the down event was swallowed, so hooks always see both.
  swallowed = RunKeyboardHooks(kWmKeyUp, KeyboardEvent{kPacket, unit, kLlkhfUp}) || swallowed;
  if (swallowed) return false;
  if (Window f = GetForegroundWindow()) {
    PostMessage(f, kWmChar, unit);
    return true;
  }
  KeyEffect(unit, false);
  return true;
}

bool LocalMouseMove(int32_t x, int32_t y) {
  // Hooks see the raw point; MovePointerLocked clamps it to the virtual screen.
  if (RunMouseHooks(kWmMouseMove, MouseEvent{x, y, 0, 0})) return false;
  std::lock_guard lk(D().mu);
  D().RefreshLayoutLocked();
  D().MovePointerLocked(Point{x, y});
  D().cv.notify_all();
  return true;
}

bool LocalMouseButton(int button, bool down) {
  static constexpr std::array<uintptr_t, 3> kDown = {kWmLButtonDown, kWmRButtonDown, kWmMButtonDown};
  static constexpr std::array<uintptr_t, 3> kUp = {kWmLButtonUp, kWmRButtonUp, kWmMButtonUp};
  // Only buttons 0 to 2 are accepted, and others are rejected before any hook runs.
  if (button < 0 || button > 2) return false;
  Point p = PointerPos();
  if (RunMouseHooks(down ? kDown[button] : kUp[button], MouseEvent{p.x, p.y, 0, 0})) return false;
  ButtonEffect(p, button, down);
  return true;
}

std::vector<Input> LastInjected() {
  std::lock_guard lk(D().mu);
  return D().lastInjected;
}

Point PointerPos() {
  std::lock_guard lk(D().mu);
  D().RefreshLayoutLocked();
  return D().Pointer();
}

void WakeDesktopWaiters() {
  std::lock_guard lk(D().mu);
  D().cv.notify_all();
}

void SetTicker(bool on) {
  std::lock_guard lk(D().mu);
  D().SetTicker(on);
  D().cv.notify_all();
}

void FailHooks(bool fail) {
  std::lock_guard lk(D().mu);
  D().failHooks = fail;
}

size_t InstalledHooks() {
  std::lock_guard lk(D().mu);
  return D().hooks.size();
}

// Each channel lands in 40..239. For example, unit 65 gives {85, 145, 125}.
Bgra MarkColour(uint16_t unit) {
  return Bgra{static_cast<uint8_t>(40 + (unit * 53u) % 200), static_cast<uint8_t>(40 + (unit * 97u) % 200),
              static_cast<uint8_t>(40 + (unit * 29u) % 200)};
}

Rect CaretCell() {
  std::lock_guard lk(D().mu);
  D().RefreshLayoutLocked();
  return D().CaretLocked();
}

// Button 1 is green, 2 is red, and 0 or any other button is blue.
Bgra ClickColour(int button) {
  switch (button) {
    case 1: return Bgra{0x00, 0xC0, 0x00};
    case 2: return Bgra{0x00, 0x00, 0xFF};
    default: return Bgra{0xFF, 0x00, 0x00};
  }
}

Bgra PointerColour() { return Bgra{0xFF, 0x00, 0xFF}; }

// Composes the whole virtual screen with local set, so windows hidden from capture show. The
// calling thread's desktop is not checked. With no monitors it returns an empty vector but still
// fills vs.
std::vector<uint8_t> LocalView(VirtualScreen* vs) {
  Desktop& d = D();
  std::lock_guard lk(d.mu);
  d.RefreshLayoutLocked();
  *vs = d.Virtual();
  if (d.Monitors().empty()) return {};
  d.TickLocked();
  std::vector<uint8_t> out(static_cast<size_t>(vs->w) * static_cast<size_t>(vs->h) * 4);
  d.ComposeLocked(Rect{vs->x, vs->y, vs->x + vs->w, vs->y + vs->h}, out.data(), static_cast<size_t>(vs->w) * 4, true);
  return out;
}

namespace internal {

// Takes the lock itself, so a caller must not already hold it.
void TouchArea(Rect r) {
  std::lock_guard lk(D().mu);
  D().TouchLocked(r);
  D().cv.notify_all();
}

}  // namespace internal

}  // namespace vdesk
