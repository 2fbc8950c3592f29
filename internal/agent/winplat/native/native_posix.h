// What the native functions share among themselves (and with their tests) beyond native.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/agent/vdesk/vdesk.h"
#include "internal/agent/vdesk/vdesk_window.h"

namespace winplat::native {

// The monitor table entry at index: false when index is not below the count.
bool MonitorEntry(int index, vdesk::Monitor* handle, vdesk::Rect* rect);
int MonitorCount();

// The input mapping rectangle, each value read and written atomically on its own.
struct MappingRect {
  std::atomic<int32_t> x{0}, y{0}, w{1}, h{1};
};
MappingRect& Mapping();

// Counters of the SendInput wrapper: calls, calls injected only in part, the last error of those.
struct InjectCounters {
  std::atomic<uint64_t> calls{0}, partial{0};
  std::atomic<uint32_t> lastErr{0};
};
InjectCounters& Injections();

// Waits of input blocking, shortened by tests, a test seam that slows the hook thread, and the count of finished Esc waits (a test waits
// for whole rounds of the Esc watcher rather than for time).
struct BlockTimings {
  std::atomic<int> installWaitMs{5000};      // for the hook thread's answer to the install message
  std::atomic<int> threadStartWaitMs{5000};  // for the hook thread's queue
  std::atomic<int> installStallMs{0};        // a delay the hook thread takes before installing (a slow one)
  std::atomic<uint64_t> waits{0};            // zv_block_wait calls that returned
};
BlockTimings& BlockTiming();

// The clipboard window's waits and test seams: the wait for its answer to a write, a delay it takes
// before handling each write (a hung window), and the count of writes it handled.
struct ClipTimings {
  std::atomic<int> writeWaitMs{5000};
  std::atomic<int> stallMs{0};
  std::atomic<uint64_t> handled{0};
};
ClipTimings& ClipTiming();
// Turns clipboard writes back on after a write that got no answer (the program never does).
void ResetClipWriteFailure();

// A hidden 10 x 10 window at (0, 0) over everything that lets every click pass through: topmost,
// layered, a tool window that never takes the focus.
inline vdesk::WindowSpec ClickThroughSpec(std::string cls, std::string title) {
  vdesk::WindowSpec spec;
  spec.cls = std::move(cls);
  spec.title = std::move(title);
  spec.rect = vdesk::Rect{0, 0, 10, 10};
  spec.exStyle = vdesk::kExNoActivate | vdesk::kExLayered | vdesk::kExToolWindow | vdesk::kExTransparent | vdesk::kExTopmost;
  return spec;
}

// The overlay's strokes in window coordinates (x, y alternating), oldest first; its window (0 before
// the first use or when it could not be made).
std::vector<std::vector<int32_t>> OverlayStrokes();
uintptr_t OverlayWindow();
// Paints the overlay on the calling thread, as its own thread does on a repaint (its own picture,
// kept between calls): whole paints everything again, else only what changed since the last call.
void RepaintOverlay(bool whole);

// The privacy screen's wait for its window's answer, shortened by tests; its window.
struct PrivacyTimings {
  std::atomic<int> answerWaitMs{3000};
};
PrivacyTimings& PrivacyTiming();
uintptr_t PrivacyWindow();

}  // namespace winplat::native
