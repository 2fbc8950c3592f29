#include "internal/host/winhost/service/watchdog.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/agent/signalling/run.h"
#include "internal/base/format.h"
#include "internal/host/winhost/install/svcunit.h"
#include "internal/host/winhost/service/helperproc.h"
#include "internal/host/winhost/service/supervisor.h"

namespace winhost {

// The unit's interval against the longest wait that the service itself bounds on a loop the watchdog
// looks after (DEVELOPERS.md, "Limits and their order"): a send on the signalling connection (the read
// loop's), a write to a helper's command pipe (the event queue's input and commands, the supervisor's),
// which the platform's operation lock may make wait for another's write first, and the supervisor's stop
// of a helper. Half the interval stays above them, with room for what a loaded machine adds.
static_assert(std::chrono::seconds(kWatchdogSec) / 2 >= 3 * agent::RunTimings{}.send);
static_assert(std::chrono::seconds(kWatchdogSec) / 2 >= 3 * (2 * kHelperWriteLimit));
static_assert(std::chrono::seconds(kWatchdogSec) / 2 >= 3 * kHelperStopWait);

watchdog::watchdog(options o) : o_(std::move(o)) {}

watchdog::~watchdog() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void watchdog::round() {
  const base::Duration now = o_.clock->Mono();
  std::map<uint64_t, seen> busy;
  std::string longest;
  base::Duration longestFor{-1};
  for (const auto& look : o_.marks->Looks()) {
    if (look.piece == 0) continue;
    seen s{look.piece, now};
    if (auto it = busy_.find(look.id); it != busy_.end() && it->second.piece == look.piece) s = it->second;
    busy[look.id] = s;
    if (now - s.since > longestFor) {
      longestFor = now - s.since;
      longest = look.name;
    }
  }
  busy_ = std::move(busy);

  const bool alive = longestFor <= o_.interval / 2;
  if (alive) {
    if (!stuck_.empty() && o_.say) {
      o_.say(fmt::format("waakhond: de lussen lopen weer ({} liep vast); de service meldt zich weer levend", stuck_));
    }
    stuck_.clear();
    o_.notify("WATCHDOG=1");
  } else if (stuck_.empty()) {
    stuck_ = longest;
    if (o_.say) {
      o_.say(fmt::format("waakhond: {} is al {} met één taak bezig; de service meldt zich niet meer levend",
                         longest, base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(longestFor))));
    }
  }
  rounds_.fetch_add(1);
}

}  // namespace winhost
