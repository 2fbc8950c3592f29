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

// The system's version as RtlGetVersion reports it. The variable BRINDLEMARK_WINDOWS_VERSION
// ("MAJOR.MINOR.BUILD") sets it for tests; unset or empty: Windows 10 build 19045. False (the call
// failed) when the variable holds anything else.
inline constexpr const char* kEnvWindowsVersion = "BRINDLEMARK_WINDOWS_VERSION";
struct OsVersion {
  uint32_t major = 0, minor = 0, build = 0;
};
bool RtlGetVersion(OsVersion* v);

// Driven by tests: holds the performance counter at a value (none: let it run).
void HoldPerformanceCounter(std::optional<int64_t> value);

}  // namespace sysinfo
