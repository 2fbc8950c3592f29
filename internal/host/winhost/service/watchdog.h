// The service manager's watchdog: the service says it is alive (WATCHDOG=1 on the manager's
// notification socket) only while its loops make progress. Each loop that must not stand still (the
// signalling read loop, the WebRTC event queue, the supervisor) keeps a base::LoopMark; a loop that
// stays busy on one piece of work for longer than half the manager's interval silences the service,
// and the manager restarts it as after a failure. A loop that waits for its next piece (its socket, its
// queue, its tick) makes progress.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/loopmark.h"

namespace winhost {

// The interval at which the service manager expects the service to say it is alive: WATCHDOG_USEC, when
// WATCHDOG_PID is unset or names this process; none when the manager does not watch it.
std::optional<base::Duration> managerWatchdog();

// Sends one notification ("READY=1", "WATCHDOG=1", ...) to the service manager's socket (NOTIFY_SOCKET;
// nothing without it). Never waits more than a second for room on the socket: a manager that does not
// read its socket costs the sender a failed notification, never a hang.
base::Status notifyManager(std::string_view text);

class watchdog {
 public:
  struct options {
    // The manager's interval: a round every quarter of it, and a loop busy on one piece for longer than
    // half of it stops the signs.
    base::Duration interval{};
    const base::LoopMarks* marks = &base::LoopMarks::Process();
    const base::Clock* clock = &base::SystemClock();
    // Sends a notification (notifyManager in the service).
    std::function<void(std::string_view)> notify;
    // A line for the service's own output: when the signs stop, which loop stands still, and when
    // they come again.
    std::function<void(std::string_view)> say;
  };

  explicit watchdog(options o);
  // Stops the rounds' thread.
  ~watchdog();
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

  // One round: looks at the loops and sends WATCHDOG=1 while none has been busy on the same piece for
  // longer than half the interval, counted from the first round that saw it busy.
  void round();
  // Runs a round at once and then every quarter of the interval, on a thread of its own made with
  // every signal blocked; the system's refusal of that thread is the error.
  base::Status start();
  // The rounds done so far (tests wait for a round with it).
  uint64_t rounds() const { return rounds_.load(); }

 private:
  struct seen {
    uint64_t piece = 0;
    base::Duration since{};
  };

  options o_;
  std::map<uint64_t, seen> busy_;  // by mark: the piece it was busy on at the last round
  std::string stuck_;              // the loop that silenced the signs; empty while they go
  std::atomic<uint64_t> rounds_{0};
  std::jthread thread_;
};

}  // namespace winhost
