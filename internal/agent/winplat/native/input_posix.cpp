// Native input: the input mapping rectangle, injection through one counting wrapper, and blocking
// of the local keyboard and mouse by low-level hooks on a hook thread of their own.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/native_posix.h"

namespace winplat::native {

MappingRect& Mapping() {
  static MappingRect* m = new MappingRect;  // shared with threads until the process ends
  return *m;
}

InjectCounters& Injections() {
  static InjectCounters* c = new InjectCounters;
  return *c;
}

BlockTimings& BlockTiming() {
  static BlockTimings* t = new BlockTimings;
  return *t;
}

}  // namespace winplat::native

namespace {

using winplat::native::Mapping;

constexpr int kAllMonitors = 16;
constexpr int kMaxUnicodeUnits = 128;
constexpr uint32_t kVkEscape = 0x1B;

void Inject(std::span<const vdesk::Input> events) {
  auto& c = winplat::native::Injections();
  uint32_t sent = vdesk::SendInput(static_cast<uint32_t>(events.size()), events.data(), sizeof(vdesk::Input));
  c.calls++;
  if (sent != events.size()) {
    c.partial++;
    c.lastErr = vdesk::GetLastInputError();
  }
}

vdesk::Input MouseInput(int32_t dx, int32_t dy, uint32_t data, uint32_t flags) {
  vdesk::Input in;
  in.type = vdesk::Input::kMouse;
  in.dx = dx;
  in.dy = dy;
  in.mouseData = data;
  in.flags = flags;
  return in;
}

vdesk::Input KeyInput(uint16_t scan, uint32_t flags) {
  vdesk::Input in;
  in.type = vdesk::Input::kKeyboard;
  in.vk = 0;
  in.scan = scan;
  in.flags = flags;
  return in;
}

// --- Blocking ---

// An event object: manual reset stays set until reset; auto reset releases one waiter and resets.
class Event {
 public:
  explicit Event(bool autoReset) : autoReset_(autoReset) {}
  void Set() {
    {
      std::lock_guard lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return set_; })) return false;
    if (autoReset_) set_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  bool autoReset_;
};

constexpr int kMsgInstall = 0x8000 + 1;  // application messages
constexpr int kMsgRemove = 0x8000 + 2;

intptr_t KeyboardHook(int code, uintptr_t msg, const vdesk::KeyboardEvent* ev);
intptr_t MouseHook(int code, uintptr_t msg, const vdesk::MouseEvent* ev);

// The hook thread with its message queue, the hooks and the two events; one per process.
class Blocking {
 public:
  std::atomic<bool> active{false};
  Event started{false};
  Event escape{true};

  // Starts the hook thread on first use; false when it could not be created (a later call tries again).
  // A thread that is slow to set its started event is still the hook thread: messages queue up until
  // it runs.
  bool EnsureThread() {
    std::lock_guard g(startMu_);
    if (created_) return true;
    try {
      thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
    } catch (const std::system_error&) {
      return false;
    }
    created_ = true;
    started.Wait(std::chrono::milliseconds(winplat::native::BlockTiming().threadStartWaitMs.load()));
    return true;
  }

  // Queues a message; gives its ticket, which the hook thread answers once it has handled it.
  uint64_t Post(int msg) {
    uint64_t ticket;
    {
      std::lock_guard lk(mu_);
      ticket = ++posted_;
      queue_.push_back(msg);
    }
    cv_.notify_all();
    return ticket;
  }

  // Waits until the hook thread has handled the install message with this ticket; its result, or
  // nullopt when the thread did not answer in time.
  std::optional<bool> AwaitInstall(uint64_t ticket, std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    if (!answerCv_.wait_for(lk, d, [&] { return handled_ >= ticket; })) return std::nullopt;
    return installed_;
  }

 private:
  void Loop(std::stop_token st) {
    started.Set();  // the queue exists from here on
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, st, [&] { return !queue_.empty(); });
      if (st.stop_requested()) break;
      int msg = queue_.front();
      queue_.pop_front();
      lk.unlock();
      bool ok = true;
      if (msg == kMsgInstall) {
        if (int ms = winplat::native::BlockTiming().installStallMs.load(); ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        ok = Install();
      }
      else if (msg == kMsgRemove) Remove();
      lk.lock();
      handled_++;
      if (msg == kMsgInstall) installed_ = ok;
      answerCv_.notify_all();
    }
    lk.unlock();
    Remove();
  }

  bool Install() {
    if (!kbd_) kbd_ = vdesk::SetKeyboardHook(KeyboardHook);
    if (!mouse_) mouse_ = vdesk::SetMouseHook(MouseHook);
    if (!kbd_ || !mouse_) {
      active = false;
      return false;
    }
    return true;
  }

  void Remove() {
    if (kbd_) vdesk::Unhook(kbd_);
    if (mouse_) vdesk::Unhook(mouse_);
    kbd_ = mouse_ = 0;
  }

  std::mutex startMu_;
  bool created_ = false;  // under startMu_
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any answerCv_;
  std::deque<int> queue_;
  uint64_t posted_ = 0, handled_ = 0;  // messages, in order; under mu_
  bool installed_ = false;             // the last install's result; under mu_
  vdesk::Hook kbd_ = 0, mouse_ = 0;  // touched only by the hook thread
  std::jthread thread_;
};

Blocking& B() {
  static Blocking b;
  return b;
}

intptr_t KeyboardHook(int code, uintptr_t msg, const vdesk::KeyboardEvent* ev) {
  Blocking& b = B();
  if (code != vdesk::kHcAction || !b.active) return vdesk::CallNextHook();
  if (ev->flags & vdesk::kLlkhfInjected) return vdesk::CallNextHook();
  if (ev->vk == kVkEscape && (msg == vdesk::kWmKeyUp || msg == vdesk::kWmSysKeyUp)) {
    b.active = false;
    privacy_hide();
    b.escape.Set();
    b.Post(kMsgRemove);
  }
  return 1;
}

intptr_t MouseHook(int code, uintptr_t, const vdesk::MouseEvent* ev) {
  Blocking& b = B();
  if (code != vdesk::kHcAction || !b.active) return vdesk::CallNextHook();
  if (ev->flags & vdesk::kLlmhfInjected) return vdesk::CallNextHook();
  return 1;
}

}  // namespace

extern "C" void zv_input_set_monitor(int index) {
  zv_monitor_refresh();
  int x = 0, y = 0, w = 0, h = 0;
  if (index == kAllMonitors) {
    if (winplat::native::MonitorCount() == 0) zv_monitor_refresh();
    zv_rect u;
    monitor_union(&u);
    x = u.left;
    y = u.top;
    w = u.right - u.left;
    h = u.bottom - u.top;
  } else {
    int primary = 0;
    if (!zv_monitor_info(index, &x, &y, &w, &h, &primary)) return;
  }
  if (w <= 0 || h <= 0) return;
  auto& m = Mapping();
  m.x = x;
  m.y = y;
  m.w = w;
  m.h = h;
}

extern "C" void zv_mouse_move(int x, int y) {
  vdesk::VirtualScreen vs = vdesk::GetVirtualScreen();
  if (vs.w < 2 || vs.h < 2) return;
  auto& m = Mapping();
  if (m.w < 2 || m.h < 2) {
    zv_input_set_monitor(0);
    if (m.w < 2 || m.h < 2) {
      m.x = vs.x;
      m.y = vs.y;
      m.w = vs.w;
      m.h = vs.h;
    }
  }
  int64_t rx = m.x, ry = m.y, rw = m.w, rh = m.h;
  int64_t px = static_cast<int64_t>(x) * (rw - 1) / 65535 + rx;
  int64_t py = static_cast<int64_t>(y) * (rh - 1) / 65535 + ry;
  int64_t ax = (px - vs.x) * 65535 / (vs.w - 1);
  int64_t ay = (py - vs.y) * 65535 / (vs.h - 1);
  vdesk::Input move = MouseInput(static_cast<int32_t>(ax), static_cast<int32_t>(ay), 0,
                                 vdesk::kMouseMove | vdesk::kMouseAbsolute | vdesk::kMouseVirtualDesk);
  Inject({&move, 1});
}

extern "C" void zv_mouse_button(int button, int down) {
  static constexpr uint32_t kDown[] = {vdesk::kMouseLeftDown, vdesk::kMouseRightDown, vdesk::kMouseMiddleDown};
  static constexpr uint32_t kUp[] = {vdesk::kMouseLeftUp, vdesk::kMouseRightUp, vdesk::kMouseMiddleUp};
  if (button < 0 || button > 2) return;
  vdesk::Input ev = MouseInput(0, 0, 0, down ? kDown[button] : kUp[button]);
  Inject({&ev, 1});
}

extern "C" void zv_mouse_wheel(int dx, int dy) {
  std::array<vdesk::Input, 2> events;
  size_t n = 0;
  if (dy != 0) events[n++] = MouseInput(0, 0, static_cast<uint32_t>(-dy), vdesk::kMouseWheel);
  if (dx != 0) events[n++] = MouseInput(0, 0, static_cast<uint32_t>(dx), vdesk::kMouseHWheel);
  if (n > 0) Inject({events.data(), n});
}

extern "C" void zv_key(int scan, int extended, int down) {
  uint32_t flags = vdesk::kKeyScanCode;
  if (extended) flags |= vdesk::kKeyExtended;
  if (!down) flags |= vdesk::kKeyUp;
  vdesk::Input ev = KeyInput(static_cast<uint16_t>(scan), flags);
  Inject({&ev, 1});
}

extern "C" void zv_unicode(const uint16_t* units, int count) {
  if (count <= 0 || !units) return;
  size_t n = static_cast<size_t>(std::min(count, kMaxUnicodeUnits));
  std::array<vdesk::Input, kMaxUnicodeUnits * 2> events;
  for (size_t i = 0; i < n; i++) {
    events[i * 2] = KeyInput(units[i], vdesk::kKeyUnicode);
    events[i * 2 + 1] = KeyInput(units[i], vdesk::kKeyUnicode | vdesk::kKeyUp);
  }
  Inject({events.data(), n * 2});
}

extern "C" void zv_input_stats(uint64_t* calls, uint64_t* partial, uint32_t* last_err, int* map_w, int* map_h) {
  const auto& c = winplat::native::Injections();
  *calls = c.calls;
  *partial = c.partial;
  *last_err = c.lastErr;
  const auto& m = Mapping();
  *map_w = m.w;
  *map_h = m.h;
}

extern "C" int zv_block_input(int on) {
  Blocking& b = B();
  if (!b.EnsureThread()) return -1;
  if (!on) {
    b.active = false;
    b.Post(kMsgRemove);
    return 0;
  }
  b.active = true;
  uint64_t ticket = b.Post(kMsgInstall);
  // Success only once the hooks are in place. A hook thread that does not answer in time leaves
  // nothing behind: the flag goes off and the hooks, should they come, are removed again.
  auto installed =
      b.AwaitInstall(ticket, std::chrono::milliseconds(winplat::native::BlockTiming().installWaitMs.load()));
  if (!installed) {
    b.active = false;
    b.Post(kMsgRemove);
    return -2;
  }
  return *installed && b.active ? 0 : -2;
}

extern "C" int zv_block_wait(int ms) {
  Blocking& b = B();
  auto d = std::chrono::milliseconds(std::max(ms, 0));
  if (!b.EnsureThread()) {
    std::this_thread::sleep_for(d);
    return 0;
  }
  int r = b.escape.Wait(d) ? 1 : 0;
  winplat::native::BlockTiming().waits++;
  return r;
}
