// Windows of the virtual desktop, and the message queue of every thread that owns one.
//
// A top-level window is a layer over the desktop's picture: it has a class, a title, a rectangle in
// virtual-desktop pixels, a visibility, extended styles and a place in the z-order (topmost windows
// always above the others). Its picture is a BGRA surface that its own thread paints and hands over
// with PresentSurface. A layered window shows its surface with a colour key (pixels of exactly that
// colour are fully transparent) and a constant alpha. A message-only window has a queue and no
// picture; it is never shown and never in the z-order.
//
// Two compositions of the desktop exist: the captured picture (ScreenCopy and duplication, vdesk.h)
// holds the desktop, every visible window whose display affinity is not kAffinityExclude, and the
// pointer; the local view (LocalView), what the people at the PC see, also holds the excluded windows.
// Showing, moving, hiding or repainting a window raises the version of the monitors it touches, so a
// duplication sees a new frame.
//
// A click (local or injected) goes to the topmost visible window under the pointer that is not
// kExTransparent, as a button message with the client position in lParam (x in the low 16 bits, y
// above); with none there it reaches the desktop.
//
// Each thread has one queue, made on first use by any call below that needs it. GetMessage gives, in
// this order: posted messages, then kWmPaint for invalidated windows, then timers that are due; it
// waits otherwise. Timers run on GetTickCount64, which tests can move forward.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/vdesk/vdesk.h"

namespace vdesk {

using Window = uintptr_t;  // a window handle; 0 is none

// Extended styles the desktop acts on (topmost and transparent); the others are kept and reported.
inline constexpr uint32_t kExTopmost = 0x00000008, kExTransparent = 0x00000020, kExToolWindow = 0x00000080,
                          kExLayered = 0x00080000, kExNoActivate = 0x08000000;

inline constexpr uint32_t kWmNull = 0x0000, kWmPaint = 0x000F, kWmQuit = 0x0012, kWmDisplayChange = 0x007E,
                          kWmTimer = 0x0113, kWmApp = 0x8000;

// Display affinity: none, or excluded from every capture.
inline constexpr uint32_t kAffinityNone = 0x00, kAffinityExclude = 0x11;

struct WindowSpec {
  std::string cls;  // required
  std::string title;
  Rect rect;
  uint32_t exStyle = 0;
  bool messageOnly = false;
};

// A hidden window owned by the calling thread; its messages go to that thread's queue. 0 when the
// class is empty or the rectangle is inverted.
Window CreateWindow(const WindowSpec& spec);
// From any thread. Messages, timers and paints still waiting for it are dropped.
bool DestroyWindow(Window w);

struct WindowInfo {
  std::string cls, title;
  Rect rect;
  uint32_t exStyle = 0;
  bool visible = false, messageOnly = false;
  uint32_t affinity = kAffinityNone;
  std::optional<Bgra> colourKey;
  uint8_t alpha = 255;
};
std::optional<WindowInfo> GetWindowInfo(Window w);
// The first window with this class (and this title, unless title is empty); 0 when none.
Window FindWindow(std::string_view cls, std::string_view title = {});
// Top-level windows from the top of the z-order down.
std::vector<Window> ZOrder();

// SetWindowPos flags: kPosTop brings the window to the top of its band (kPosTopmost moves it into the
// topmost band first); kPosShow shows it, kPosHide hides it.
inline constexpr uint32_t kPosTop = 1, kPosTopmost = 2, kPosShow = 4, kPosHide = 8;
// Moves and sizes the window to r when given, then applies the flags. False for no such window.
bool SetWindowPos(Window w, std::optional<Rect> r, uint32_t flags);
bool ShowWindow(Window w, bool show);

// Only for kExLayered windows: the colour key (none: no key) and the constant alpha.
bool SetLayeredAttributes(Window w, std::optional<Bgra> colourKey, uint8_t alpha);
// kAffinityNone or kAffinityExclude; anything else fails.
bool SetWindowDisplayAffinity(Window w, uint32_t affinity);
bool GetWindowDisplayAffinity(Window w, uint32_t* affinity);
// The window's DPI (96 on this desktop).
uint32_t GetDpiForWindow(Window w);

// Hands over a painted picture: width x height BGRA pixels, rows pitch bytes apart. The window shows
// it from its top-left corner, cut to its rectangle; a part of the window that no picture covers
// shows nothing. Alpha bytes are ignored.
bool PresentSurface(Window w, const uint8_t* bgra, int32_t width, int32_t height, size_t pitch);
// The same for a picture of the size the window already shows that differs from the one before only
// within the changed rectangles (picture coordinates): only they are taken over. Without changed
// rectangles, or at another size, the whole picture is.
bool PresentSurface(Window w, const uint8_t* bgra, int32_t width, int32_t height, size_t pitch,
                    std::span<const Rect> changed);
// Asks the owner thread to repaint: it gets one kWmPaint once nothing else waits.
bool InvalidateWindow(Window w);

struct Msg {
  Window window = 0;  // 0 for a thread message (kWmQuit)
  uint32_t message = kWmNull;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};
// From any thread; false when the window does not exist.
bool PostMessage(Window w, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
// Waits for the calling thread's next message; false when it is kWmQuit.
bool GetMessage(Msg* m);
// The next message without waiting, removed when remove is set; false when none.
bool PeekMessage(Msg* m, bool remove);
// Posts kWmQuit to the calling thread's queue.
void PostQuitMessage();
// A kWmTimer (wParam id) every ms of the tick count, for the window's owner; a timer of the same id
// is replaced.
bool SetTimer(Window w, uintptr_t id, uint32_t ms);
bool KillTimer(Window w, uintptr_t id);

// Sets the window's title.
bool SetWindowText(Window w, std::string_view title);

// The window that has the keyboard. Local keys and typed characters that pass the low-level hooks
// go to its owner as kWmKeyDown and kWmKeyUp (wParam: the virtual key) and kWmChar (wParam: the
// UTF-16 unit); while there is none they reach the desktop. A click on a window that is not
// kExNoActivate makes it the foreground window; hidden or destroyed, it no longer is.
inline constexpr uint32_t kWmChar = 0x0102;
// False for no such window, a hidden one or a message-only one.
bool SetForegroundWindow(Window w);
Window GetForegroundWindow();

// Milliseconds of the system tick count.
uint64_t GetTickCount64();

// The topmost visible window under p that is not kExTransparent; 0 for the desktop.
Window WindowFromPoint(Point p);

// The local view: the whole virtual screen as BGRA rows of vs.w pixels, with every visible window
// and the pointer. Empty without monitors.
std::vector<uint8_t> LocalView(VirtualScreen* vs);

// --- Driven by tests ---

// Holds the tick count where it stands, or lets it run on from there; a held count moves only by
// AdvanceTickCount. As the system's, the count never goes back, so that a timer set under a hold falls
// due after it too.
void HoldTickCount(bool hold);
// Moves the tick count forward; timers that fall due run.
void AdvanceTickCount(uint64_t ms);
// Waits until the owner thread of w waits in GetMessage with nothing posted, due or to paint (so
// every message posted before has been handled); false when that did not happen within ms of real
// time or the window does not exist.
bool WaitIdle(Window w, uint32_t ms);
// Faults of SetWindowDisplayAffinity: kAffinityFails makes the call fail, kAffinityIgnored makes it
// succeed without effect (the value read back is kAffinityNone).
enum class AffinityFault { kNone, kAffinityFails, kAffinityIgnored };
void SetAffinityFault(AffinityFault f);
// The fault of every call after the next one (which still has the present fault): tells apart two
// calls that a window thread makes in turn.
void SetAffinityFaultAfterNext(AffinityFault f);
// While held, SetWindowDisplayAffinity waits (a window thread that does not answer in time).
void HoldAffinity(bool hold);

}  // namespace vdesk
