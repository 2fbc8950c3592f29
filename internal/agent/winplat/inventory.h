// The PC inventory of the service: WMI queries, the local accounts, the wireless networks and a few
// registry values, each turned into fields of the inventory record. Whatever cannot be read is left
// empty and named in the record's error list; the collection as a whole never fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/protocol/inventory.h"

namespace winplat {

// Separators of the native result texts.
inline constexpr char kRowSep = '\x1e';
inline constexpr char kFieldSep = '\x1f';
inline constexpr char kItemSep = '\x1d';

// Limits of the native texts.
inline constexpr size_t kWMILimit = 2097152;
inline constexpr size_t kUsersLimit = 1048576;
inline constexpr size_t kWiFiLimit = 4096;
inline constexpr int kOverflow = -2;

enum class regRoot { LocalMachine, CurrentUser };
enum class regView { Bits64, Bits32 };

// One opened registry key: its string and number values and the names of its subkeys.
struct regKey {
  std::map<std::string, std::string> strings{};
  std::map<std::string, uint64_t> numbers{};
  std::vector<std::string> subkeys{};
};

// What the collection reads from the system, in the native functions' forms: texts with 0x1E between
// rows, 0x1F between fields and 0x1D between the items of a list value. Safe for concurrent use.
class invSource {
 public:
  virtual ~invSource() = default;
  // 0 and the rows of the query's objects (fields in the order of props, comma-separated); kOverflow
  // when the text would pass limit; otherwise the failing COM result (negative).
  virtual int WMIQuery(std::string_view ns, std::string_view query, std::string_view props, size_t limit,
                       std::string& text) = 0;
  // 0 and one row per local normal account (name, full name, admin, disabled, last logon in seconds
  // since 1970); kOverflow past limit; a positive status when the enumeration fails.
  virtual int Users(size_t limit, std::string& text) = 0;
  // 0 and the names of the connected wireless networks; 1 when there is no wireless service.
  virtual int WiFi(std::string& text) = 0;
  // None when the key cannot be opened.
  virtual std::optional<regKey> OpenKey(regRoot root, regView view, std::string_view path) = 0;
  // The DNS host name; empty when it cannot be read.
  virtual std::string Hostname() = 0;
};

// This machine's answers. Files are read under root (a fixture tree in tests); consoleUser names the
// user logged on at the console (the computer's user name), or gives the empty text when nobody is.
std::shared_ptr<invSource> SystemInventory(std::string root = "/", std::function<std::string()> consoleUser = {});

using invRows = std::vector<std::vector<std::string>>;

// An empty text gives no rows; otherwise rows at 0x1E, fields at 0x1F (an empty row is one empty field).
invRows splitRows(std::string_view text);
// One query with the 2 MiB limit; a nonzero code gives "wmi 0x%08x"-style "wmi %#x" of the code.
base::Result<invRows> wmi(invSource& src, std::string_view ns, std::string_view query, std::string_view props);
// A decimal signed or unsigned 64-bit integer after trimming blanks; 0 when it does not parse.
int64_t atoi(std::string_view s);
uint64_t atou(std::string_view s);
// Items with surrounding blanks removed, empty ones dropped.
std::vector<std::string> nonEmpty(const std::vector<std::string>& items);
// yyyymmddHHMMSS.ffffff+UUU (offset in minutes) in RFC 3339 UTC; empty when unreadable.
std::string wmiTime(std::string_view s);
// month/day/year as year-month-day; empty when unreadable.
std::string usDate(std::string_view s);

std::vector<protocol::InvApp> installedSoftware(invSource& src);
// The record as read, before cleaning; now is the wall time the uptime is counted to.
protocol::Inventory collect(invSource& src, base::Time now);

// Collects on a thread of its own. Stopped first: the stop's error at once, while the collection goes on
// and its record is dropped. Otherwise the record with its collection time, cleaned and validated.
base::Result<protocol::Inventory> Inventory(std::stop_token st, std::shared_ptr<invSource> src,
                                            const base::Clock& clock = base::SystemClock());

namespace testing {
// How many callers wait for the collection of src under way (0 when none is under way), so that a test
// knows when its callers share one.
int InventoryWaiting(const invSource& src);
}  // namespace testing

}  // namespace winplat
