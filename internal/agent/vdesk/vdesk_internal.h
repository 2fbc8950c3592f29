// What the desktop's picture and its windows (vdesk_posix.cpp, vdesk_window_posix.cpp) call in each
// other. Lock order: the desktop's lock, then the windows' lock, then a queue's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/vdesk/vdesk_window.h"

namespace vdesk::internal {

// With the desktop's lock held: draws the visible windows over r (BGRA rows pitch bytes apart),
// bottom to top, leaving out the windows excluded from capture unless local is set.
void ComposeWindowsLocked(Rect r, uint8_t* dst, size_t pitch, bool local);
// With the desktop's lock held: posts message to every window.
void BroadcastLocked(uint32_t message);

// Without the desktop's lock: raises the version of every monitor that r touches.
void TouchArea(Rect r);

}  // namespace vdesk::internal
