// The desktop underneath the native functions: monitors, screen pixels, desktop duplication, input
// injection and low-level input hooks. The native code of this module reaches the screen and the
// input queue only through these calls.
//
// This build runs on a virtual desktop (vdesk_posix.cpp): one process-wide BGRA framebuffer made of
// monitor rectangles, showing a recognisable picture with a small ticker that changes over time.
// Input changes the pixels: the pointer is drawn where it is, clicks leave square marks, keys and
// text leave coloured marks at a caret, the wheel scrolls the monitor under the pointer.
//
// Layout: the environment variable BRINDLEMARK_VDESK_MONITORS, read at every enumeration, holds
// monitors separated by ';', each "WxH@X,Y" followed by options: ":primary", ":gdi" (no desktop
// duplication for it), ":noinfo" (its information cannot be read), ":rot" (duplication reports a
// rotated mode). Unset or empty: one 1920x1080 primary at (0,0). A changed value rebuilds the
// desktop, as plugging monitors in or out does; duplications of the old layout then lose access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vdesk {

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

using Monitor = uintptr_t;  // a monitor handle (never 0)

// Monitor enumeration in the system's order; fn returns false to stop the enumeration.
void EnumDisplayMonitors(const std::function<bool(Monitor)>& fn);
// The whole rectangle of a monitor and whether it is the primary one; false when it cannot be read.
bool GetMonitorInfo(Monitor m, Rect* rect, bool* primary);

// The bounding rectangle of all monitors as left, top, width, height.
struct VirtualScreen {
  int32_t x = 0, y = 0, w = 0, h = 0;
};
VirtualScreen GetVirtualScreen();

// Per-monitor DPI awareness of the process; the result is the call's BOOL.
int SetProcessDpiAwarenessContext(intptr_t context);

// A copy of the screen rectangle (w, h) at (x, y) into 32-bit BGRA rows pitch bytes apart; areas
// that no monitor covers read as black. False when the screen cannot be read.
bool ScreenCopy(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst, size_t pitch);

// Desktop duplication of one monitor's output.
class Duplication {
 public:
  virtual ~Duplication() = default;
  struct Desc {
    int32_t width = 0, height = 0;  // mode size
    int format = 0;                 // 87: 32-bit BGRA
    int rotation = 0;               // 0 unspecified, 1 identity, 2.. rotated
  };
  virtual Desc Description() const = 0;
  enum class Acquire { kFrame, kTimeout, kAccessLost, kFailed };
  // Waits up to timeoutMs for a frame. The first call returns at once. lastPresentTime is 0 when
  // only the pointer changed.
  virtual Acquire AcquireNextFrame(uint32_t timeoutMs, int64_t* lastPresentTime) = 0;
  // Copies the acquired frame (mode size) into BGRA rows pitch bytes apart.
  virtual void CopyFrame(uint8_t* dst, size_t pitch) = 0;
  virtual void ReleaseFrame() = 0;
};
// The duplication of the output that shows monitor m, or none when no output shows it.
std::unique_ptr<Duplication> DuplicateOutput(Monitor m);

// One input event, as the input queue takes it.
struct Input {
  enum Type : uint32_t { kMouse = 0, kKeyboard = 1 } type = kMouse;
  // mouse
  int32_t dx = 0, dy = 0;
  uint32_t mouseData = 0;
  // keyboard
  uint16_t vk = 0, scan = 0;
  // both
  uint32_t flags = 0;
  uint32_t time = 0;
  uintptr_t extra = 0;
};
inline constexpr uint32_t kMouseMove = 0x0001, kMouseLeftDown = 0x0002, kMouseLeftUp = 0x0004,
                          kMouseRightDown = 0x0008, kMouseRightUp = 0x0010, kMouseMiddleDown = 0x0020,
                          kMouseMiddleUp = 0x0040, kMouseWheel = 0x0800, kMouseHWheel = 0x1000,
                          kMouseVirtualDesk = 0x4000, kMouseAbsolute = 0x8000;
inline constexpr uint32_t kKeyExtended = 0x0001, kKeyUp = 0x0002, kKeyUnicode = 0x0004, kKeyScanCode = 0x0008;

// Injects events in order; gives the number injected. sizeOfInput must be sizeof(Input).
uint32_t SendInput(uint32_t count, const Input* inputs, int sizeOfInput);
// The error code of the last SendInput that did not inject every event (0 when none failed).
uint32_t GetLastInputError();

// Low-level hooks. A hook sees every keyboard or mouse event before it takes effect; a nonzero
// answer swallows the event. Hooks run on the thread that produces the input.
inline constexpr int kHcAction = 0;
inline constexpr uintptr_t kWmKeyDown = 0x100, kWmKeyUp = 0x101, kWmSysKeyDown = 0x104, kWmSysKeyUp = 0x105;
inline constexpr uintptr_t kWmMouseMove = 0x200, kWmLButtonDown = 0x201, kWmLButtonUp = 0x202,
                           kWmRButtonDown = 0x204, kWmRButtonUp = 0x205, kWmMButtonDown = 0x207,
                           kWmMButtonUp = 0x208, kWmMouseWheel = 0x20A, kWmMouseHWheel = 0x20E;
inline constexpr uint32_t kLlkhfInjected = 0x10, kLlkhfUp = 0x80;
inline constexpr uint32_t kLlmhfInjected = 0x01;
struct KeyboardEvent {
  uint32_t vk = 0, scan = 0, flags = 0;
};
struct MouseEvent {
  int32_t x = 0, y = 0;  // pixel position
  uint32_t mouseData = 0, flags = 0;
};
using KeyboardProc = intptr_t (*)(int code, uintptr_t msg, const KeyboardEvent* ev);
using MouseProc = intptr_t (*)(int code, uintptr_t msg, const MouseEvent* ev);
using Hook = uintptr_t;  // 0: none
Hook SetKeyboardHook(KeyboardProc proc);
Hook SetMouseHook(MouseProc proc);
bool Unhook(Hook h);
intptr_t CallNextHook();

// Desktops. Input goes to one named desktop at a time, "Default" at first; a secure desktop (the
// logon screen "Winlogon", a consent prompt, ...) shows a picture of its own. Every thread is
// attached to one desktop, "Default" until it attaches to another; a thread that is not attached
// to the input desktop cannot capture (duplication loses access, screen copies fail) and its
// injected input is dropped. When BRINDLEMARK_VDESK_DESKTOP is set, the file it names holds the
// input desktop's name, read at every look (so another process can switch it); a missing or empty
// file makes opening the input desktop fail.
using Desk = uintptr_t;  // 0: none
inline constexpr uint32_t kErrorFileNotFound = 2, kErrorAccessDenied = 5, kErrorInvalidHandle = 6,
                          kErrorInsufficientBuffer = 122;
// The input desktop, or 0 with the calling thread's LastDesktopError.
Desk OpenInputDesktop();
// The error code of the calling thread's last failed desktop call.
uint32_t LastDesktopError();
// The desktop's name in UTF-16 with a terminating zero into buf (room for units); needed is the
// room the name takes, in units. False (error 122) when it does not fit.
bool GetDesktopName(Desk d, char16_t* buf, size_t units, size_t* needed);
// Attaches the calling thread to the desktop.
bool SetThreadDesktop(Desk d);
void CloseDesktop(Desk d);
// Whether the calling thread is attached to the input desktop.
bool ThreadOnInputDesktop();

// --- Driven by tests ---

// Input from the local user (not injected). Gives false when a hook swallowed it.
bool LocalKey(uint16_t vk, bool up);
bool LocalMouseMove(int32_t x, int32_t y);
bool LocalMouseButton(int button, bool down);  // 0 left, 1 right, 2 middle
// A character typed on the local keyboard: the hooks see it as a packet key (virtual key 0xE7 with
// the unit as its scan code), down and up. False when a hook swallowed it.
bool LocalChar(uint16_t unit);

// Makes the desktop with this name the input desktop (through the file when one is set).
void SwitchInputDesktop(const std::string& name);
// The input desktop's name; "" when it cannot be read.
std::string InputDesktopName();
// Makes opening the input desktop fail (error 5) while set.
void FailOpenDesktop(bool fail);

// The events of the last SendInput call.
std::vector<Input> LastInjected();
// The pointer position in virtual-desktop pixels.
struct Point {
  int32_t x = 0, y = 0;
};
Point PointerPos();
// Whether the ticker runs (it does by default); a stopped ticker leaves the screen unchanged.
void SetTicker(bool on);
// Makes hook installation fail (for the blocking error path).
void FailHooks(bool fail);
size_t InstalledHooks();
// Colour of the mark that a typed UTF-16 unit leaves, and the caret's rectangle for the next unit.
struct Bgra {
  uint8_t b = 0, g = 0, r = 0;
};
Bgra MarkColour(uint16_t unit);
// The colour that fills a desktop other than "Default".
Bgra SecureDesktopColour(std::string_view name);
Rect CaretCell();
// Colours of the click marks by button (0 left, 1 right, 2 middle) and of the pointer.
Bgra ClickColour(int button);
Bgra PointerColour();
// Half the side of a click mark, in pixels.
inline constexpr int kClickMarkRadius = 6;

}  // namespace vdesk
