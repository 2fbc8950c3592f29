// The update task's clock in the test builds of the program that e2e_update.py runs: real time, with
// every wait and every monotonic reading BM_UPDATE_TIME_SCALE times faster, so that the first look
// after 300 s, the trial of 10 minutes and the 600 s between looks take seconds. Linked into those
// builds in place of the program's own definition (internal/host/winhost/update_clock.cpp).
#include "internal/host/winhost/update/selfupdate.h"

namespace winhost {
namespace {

class fastClock final : public base::Clock {
 public:
  explicit fastClock(int scale) : scale_(scale) {}
  base::Time Now() const override { return base::SystemClock().Now(); }
  base::Duration Mono() const override { return base::SystemClock().Mono() * scale_; }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st, base::Duration d,
               const std::function<bool()>& pred) const override {
    return base::SystemClock().WaitFor(lk, cv, st, d / scale_, pred);
  }

 private:
  int scale_;
};

}  // namespace

const base::Clock& updateClock() {
  static const fastClock clock(BM_UPDATE_TIME_SCALE);
  return clock;
}

}  // namespace winhost
