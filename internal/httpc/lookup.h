// Name lookups that a connection can give up on. The system's lookup (the resolver settings and the
// hosts file, read anew for each lookup) runs on a thread of its own, which takes no signal, and
// reports when it is done; whoever waits for it stops waiting at its deadline or its stop, and a
// lookup that nobody waits for any more is cancelled. Lookups in flight are shared and bounded: a
// wait for a name that is being looked up joins that lookup, and past kMaxLookups in flight a new
// name fails at once.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace httpc {

// Starts looking up the addresses of a host name and calls done once with them (numeric texts), from
// any thread. done may come after the caller has given up; the lookup must not rely on the caller then.
using Lookup = std::function<void(const std::string& host,
                                  std::function<void(base::Result<std::vector<std::string>>)> done)>;

// Lookups that may be in flight at once in the process, the ones nobody waits for any more included.
inline constexpr int kMaxLookups = 8;

// Why a wait for an answer was given up: the caller's stop, or the end of its time.
struct GiveUp {
  base::Error stopped;
  base::Error timedOut;
};

// The addresses to connect to for host and port; a numeric host needs no lookup. Waits on clock at
// most budget for lookup (empty: the system's), and not past a stop. A name that is being looked up
// already waits for that lookup, whichever lookup function started it.
base::Result<std::vector<boost::asio::ip::tcp::endpoint>> Resolve(const std::string& host, uint16_t port,
                                                                  const Lookup& lookup, const base::Clock& clock,
                                                                  std::stop_token stop, base::Duration budget,
                                                                  const GiveUp& why);

// Lookups started and not answered yet (cancelled ones until they have ended).
int LookupsInFlight();

namespace testing {
// Called by Resolve on the thread that starts a lookup, once it has let go of the lookups' lock to start
// it and before it waits for the answer; a test makes other callers of the name join and give up there.
// Empty (the default): nothing is called.
void SetStartingHook(std::function<void(const std::string& host)> hook);
}  // namespace testing

}  // namespace httpc
