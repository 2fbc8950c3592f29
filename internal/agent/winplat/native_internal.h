// What the native functions share among themselves (and with their tests) beyond native.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal/agent/winplat/vdesk.h"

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

// Waits of input blocking, shortened by tests, and the count of finished Esc waits (a test waits
// for whole rounds of the Esc watcher rather than for time).
struct BlockTimings {
  std::atomic<int> installWaitMs{5000};      // for the hook thread's answer to the install message
  std::atomic<int> threadStartWaitMs{5000};  // for the hook thread's queue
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

}  // namespace winplat::native
