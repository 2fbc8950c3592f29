/*
 * Implements UTC time arithmetic and the two clocks. Time converts between seconds and calendar
 * fields with era-based day-count algorithms. RealClock reads the system clock and the steady
 * clock, while FakeClock keeps wall and monotonic time under a mutex. Sleep is built on the
 * virtual WaitFor with a predicate that never holds, so on a fake clock Advance ends a sleep the
 * way elapsed time does on a real one.
 */
#include "internal/base/clock.h"

#include <fmt/format.h>

#include <limits>
#include <thread>

namespace base {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Moves to a year that starts in March, so the leap day is the last day: January and February
  // count as part of the previous year.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days, so negative years fall in the right era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Shifts the count from the algorithm's March-based origin to days since 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Year within the era, correcting for leap days at the 4, 100 and 400 year steps.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Back from the March-based year to the calendar year.
  y += m <= 2;
}

Time Time::FromUnix(int64_t sec, int32_t nsec) {
  Time t;
  // Normalises nsec into 0..999999999: for example sec 5 and nsec -1 gives sec 4 and nsec
  // 999999999.
  t.sec = sec + nsec / 1000000000;
  t.nsec = nsec % 1000000000;
  if (t.nsec < 0) {
    t.nsec += 1000000000;
    t.sec -= 1;
  }
  return t;
}

Time Time::FromCivil(int64_t year, int month, int day, int hour, int min, int s, int32_t nsec) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Fields are summed as seconds, so an out-of-range hour or second carries into the following
  // days.
  return FromUnix(days * 86400 + hour * 3600 + min * 60 + s, nsec);
}

Time::Civil Time::ToCivil() const {
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  // Division truncates toward zero, so before the epoch a step back is needed: sec -1 gives days 0
  // and rem -1, which becomes day -1 at 86399 s (23:59:59).
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  Civil c{};
  unsigned m = 0, d = 0;
  CivilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.min = static_cast<int>(rem / 60 % 60);
  c.sec = static_cast<int>(rem % 60);
  c.nsec = nsec;
  return c;
}

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  // Splitting d keeps the nanosecond sum between -1e9 and 2e9, which fits in int32; FromUnix then
  // normalises it.
  return FromUnix(sec + n / 1000000000, static_cast<int32_t>(nsec + n % 1000000000));
}

Duration Time::Sub(Time other) const {
  using Lim = std::numeric_limits<int64_t>;
  // 128-bit arithmetic computes spans wider than int64 nanoseconds (about 292 years) exactly
  // before saturating.
  __int128 ns = (static_cast<__int128>(sec) - other.sec) * 1000000000 + (nsec - other.nsec);
  if (ns > Lim::max()) return Duration(Lim::max());
  if (ns < Lim::min()) return Duration(Lim::min());
  return Duration(static_cast<int64_t>(ns));
}

std::string Time::RFC3339() const {
  Civil c = ToCivil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.min, c.sec);
}

bool Clock::Sleep(Duration d, std::stop_token st) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate never holds and mu and cv are local, so nothing notifies the wait: only the
  // deadline or a stop ends it.
  WaitFor(lk, cv, st, d, [] { return false; });
  return !st.stop_requested();
}

namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return Time::FromUnix(ns / 1000000000, static_cast<int32_t>(ns % 1000000000));
  }
  Duration Mono() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st, Duration d,
               const std::function<bool()>& pred) const override {
    // A zero or negative wait only checks the predicate and does not block.
    if (d <= Duration::zero()) return pred();
    // This stop_token overload also wakes when a stop is requested, and returns pred().
    return cv.wait_for(lk, st, d, pred);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock(Time start) : wall_(start) {}

Time FakeClock::Now() const {
  std::lock_guard g(mu_);
  return wall_;
}

Duration FakeClock::Mono() const {
  std::lock_guard g(mu_);
  return mono_;
}

bool FakeClock::WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st,
                        Duration d, const std::function<bool()>& pred) const {
  // The deadline is in fake monotonic time, so only Advance brings it closer.
  const Duration deadline = Mono() + d;
  // Counted after the deadline is fixed, so a test that sees Waiters rise can advance time safely.
  ++waiters_;
  bool ok = true;
  while (!pred()) {
    if (st.stop_requested() || Mono() >= deadline) {
      ok = pred();
      break;
    }
    // Waits 1 ms of real time per pass before rechecking fake time and the stop token.
    cv.wait_for(lk, st, std::chrono::milliseconds(1), pred);
  }
  --waiters_;
  return ok;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard g(mu_);
  // Wall and monotonic time move together here; SetWall moves only the wall.
  wall_ = wall_.Add(d);
  mono_ += d;
}

void FakeClock::SetWall(Time t) {
  std::lock_guard g(mu_);
  wall_ = t;
}

}  // namespace base
