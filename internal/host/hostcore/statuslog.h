// Which of the helper's status reports are worth a line in host.log.
#pragma once

#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/host/ipc/records.h"

namespace hostcore {

// A quiet helper is still logged once per this interval.
inline constexpr base::Duration kStatusLogEvery = std::chrono::hours(1);

// Logs a report when it is the first, when desktop, capture method or picture size changed since the
// last logged one, when it carries a note, errors or new pictures, or when an hour has passed. Belongs
// to one status reader; not locked.
class StatusLog {
 public:
  // now is a monotonic reading (base::Clock::Mono).
  bool Want(base::Duration now, const ipc::Status& s);

 private:
  std::optional<base::Duration> at_;  // when the last line was logged; none before the first
  std::string desktop_;
  std::string method_;
  int64_t w_ = 0;
  int64_t h_ = 0;
};

}  // namespace hostcore
