// The process's monitor table: at most 16 entries in enumeration order, rebuilt from scratch on
// request. Rebuilds and reads take one lock, so no reader sees a half-built table.
#include <algorithm>
#include <array>
#include <mutex>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/winplat/native/native.h"

namespace {

constexpr int kMaxMonitors = 16;
constexpr intptr_t kPerMonitorAwareV2 = -4;

struct Entry {
  vdesk::Monitor handle = 0;
  vdesk::Rect rect;
  bool primary = false;
};

struct Table {
  std::mutex mu;
  std::array<Entry, kMaxMonitors> entries;
  int count = 0;
};

Table& T() {
  static Table* t = new Table;  // used by threads until the process ends
  return *t;
}

}  // namespace

extern "C" int zv_init_dpi(void) { return vdesk::SetProcessDpiAwarenessContext(kPerMonitorAwareV2); }

extern "C" int zv_monitor_refresh(void) {
  std::array<Entry, kMaxMonitors> fresh{};
  int n = 0;
  vdesk::EnumDisplayMonitors([&](vdesk::Monitor m) {
    Entry e;
    e.handle = m;
    if (vdesk::GetMonitorInfo(m, &e.rect, &e.primary)) fresh[static_cast<size_t>(n++)] = e;
    return n < kMaxMonitors;
  });
  Table& t = T();
  std::lock_guard lk(t.mu);
  t.entries = fresh;
  t.count = n;
  return n;
}

extern "C" int zv_monitor_info(int index, int* x, int* y, int* w, int* h, int* primary) {
  Table& t = T();
  std::lock_guard lk(t.mu);
  if (index < 0 || index >= t.count) return 0;
  const Entry& e = t.entries[static_cast<size_t>(index)];
  *x = e.rect.left;
  *y = e.rect.top;
  *w = e.rect.right - e.rect.left;
  *h = e.rect.bottom - e.rect.top;
  *primary = e.primary ? 1 : 0;
  return 1;
}

extern "C" void monitor_union(zv_rect* out) {
  Table& t = T();
  std::lock_guard lk(t.mu);
  zv_rect u{0, 0, 0, 0};
  for (int i = 0; i < t.count; i++) {
    const vdesk::Rect& r = t.entries[static_cast<size_t>(i)].rect;
    if (r.right <= r.left || r.bottom <= r.top) continue;  // an empty rectangle adds nothing
    if (u.right <= u.left || u.bottom <= u.top) {
      u = {r.left, r.top, r.right, r.bottom};
      continue;
    }
    u.left = std::min(u.left, r.left);
    u.top = std::min(u.top, r.top);
    u.right = std::max(u.right, r.right);
    u.bottom = std::max(u.bottom, r.bottom);
  }
  u.left &= ~1;
  u.top &= ~1;
  *out = u;
}

namespace winplat::native {

bool MonitorEntry(int index, vdesk::Monitor* handle, vdesk::Rect* rect) {
  Table& t = T();
  std::lock_guard lk(t.mu);
  if (index < 0 || index >= t.count) return false;
  *handle = t.entries[static_cast<size_t>(index)].handle;
  *rect = t.entries[static_cast<size_t>(index)].rect;
  return true;
}

int MonitorCount() {
  Table& t = T();
  std::lock_guard lk(t.mu);
  return t.count;
}

}  // namespace winplat::native
