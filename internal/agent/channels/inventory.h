// The PC's description for the server: the machine id, the cleaning that makes any collected inventory
// fit the record's limits, the session's inventory sender and the run's hourly health report.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/agent/platform.h"
#include "internal/agent/writer.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/protocol/inventory.h"

namespace agent {

// 43 characters of unpadded base64url: SHA-256 over the machine context, a zero byte and raw (the
// lower-cased machine GUID, or "host:" and the lower-cased host name).
std::string MachineID(std::string_view raw);

// Printable text of at most 256 characters: invalid UTF-8 removed, runs of whitespace, control and
// bidirectional characters folded into single blanks between words.
std::string CleanText(std::string_view s);
// Each entry cleaned, empty results dropped, the first max kept; an absent list stays absent.
void cleanList(protocol::InvList<std::string>& list, size_t max);
// Cleans every text of the inventory and cuts every list to the record's limits, in place.
void Normalize(protocol::Inventory& inv);

inline constexpr size_t kMaxCleanChars = 256;
inline constexpr int64_t kInventoryTransfer = 1;
inline constexpr std::string_view kSoftwareCut = "software: lijst ingekort";

struct inventoryTimings {
  base::Duration sessionCollect = std::chrono::seconds(90);
  base::Duration healthCollect = std::chrono::seconds(120);
  base::Duration healthFirst = std::chrono::seconds(60);
  base::Duration healthEvery = std::chrono::seconds(3600);
};

// Sends one signalling message whose d is the written record.
using recordSender = std::function<base::Status(std::string_view type, std::string_view record)>;

// The platform's collection, stopped by st or once limit has passed (then with "verzamelen duurde te lang").
// Nothing is collected when the thread that keeps the limit cannot be made: an error whose text is the
// system's reason.
base::Result<protocol::Inventory> collectWithin(InventoryPlatform& p, std::stop_token st, base::Duration limit,
                                                const base::Clock& clock);

// The session's inventory, sent once as chunks; sessionEnd is the session's end. user is the agent's
// User option, reported as the logged-on user when the inventory names none. An error only when a thread
// of its own could not be made (its text is the system's reason); whatever else fails is told on out.
base::Status sendInventory(std::stop_token sessionEnd, Platform& platform, Writer& out, std::string_view user,
                   const recordSender& send, const base::Clock& clock, base::Duration limit);

// The health summary, first after t.healthFirst, then t.healthEvery after each attempt, until run stops.
void healthLoop(std::stop_token run, Platform& platform, Writer& out, const recordSender& send,
                const base::Clock& clock, const inventoryTimings& t);

}  // namespace agent
