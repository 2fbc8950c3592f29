// Wall time, monotonic time and waits, behind one interface so tests can drive time.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

namespace base {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A point in UTC: seconds since 1970-01-01T00:00:00Z (negative before it) and nanoseconds 0..999999999.
// Covers years 0000 to 9999 and beyond without overflow.
struct Time {
  int64_t sec = 0;
  int32_t nsec = 0;

  static Time FromUnix(int64_t sec, int32_t nsec = 0);
  // Calendar fields in UTC; month 1..12, day 1..31. Fields are not range-checked here.
  static Time FromCivil(int64_t year, int month, int day, int hour = 0, int min = 0, int s = 0, int32_t nsec = 0);
  struct Civil {
    int64_t year;
    int month, day, hour, min, sec;
    int32_t nsec;
  };
  Civil ToCivil() const;

  Time Add(Duration d) const;
  // this - other, saturating at the limits of Duration.
  Duration Sub(Time other) const;
  bool IsZero() const { return sec == 0 && nsec == 0; }

  // "2006-01-02T15:04:05Z" (whole seconds, UTC).
  std::string RFC3339() const;

  auto operator<=>(const Time&) const = default;
  bool operator==(const Time&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (may jump).
  virtual Time Now() const = 0;
  // Monotonic time since an arbitrary origin (never jumps).
  virtual Duration Mono() const = 0;
  // Waits on cv under lk until pred() holds, the stop token is triggered or d has passed on this
  // clock. Returns pred() at the end.
  virtual bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st,
                       Duration d, const std::function<bool()>& pred) const = 0;
  // Sleeps for d; false when the stop token cut it short.
  bool Sleep(Duration d, std::stop_token st) const;
};

// The process's real clock.
const Clock& SystemClock();

// A clock that moves only when told. Waits poll in short real slices, so Advance releases them promptly.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromCivil(2026, 1, 1));
  Time Now() const override;
  Duration Mono() const override;
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st, Duration d,
               const std::function<bool()>& pred) const override;
  void Advance(Duration d);
  // How many waits are in progress: a test advances time once the code under test waits.
  int Waiters() const { return waiters_.load(); }
  // Sets the wall clock only (the monotonic clock is unaffected, as with a real clock step).
  void SetWall(Time t);

 private:
  mutable std::mutex mu_;
  Time wall_;
  Duration mono_{0};
  mutable std::atomic<int> waiters_{0};
};

}  // namespace base
