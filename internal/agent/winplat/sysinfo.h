// Process and timing facts from the system: the performance counter and the processor count.
#pragma once

#include <cstdint>
#include <optional>

namespace sysinfo {

// Ticks per second of the performance counter, and its current value.
int64_t QueryPerformanceFrequency();
int64_t QueryPerformanceCounter();

// Logical processors available to the process.
int ActiveProcessorCount();

// Driven by tests: holds the performance counter at a value (none: let it run).
void HoldPerformanceCounter(std::optional<int64_t> value);

}  // namespace sysinfo
