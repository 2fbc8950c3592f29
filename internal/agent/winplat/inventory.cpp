#include "internal/agent/winplat/inventory.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/channels/inventory.h"
#include "internal/protocol/checks.h"

namespace winplat {

namespace {

constexpr std::string_view kCIMV2 = "ROOT\\CIMV2";

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(sep, b);
    out.emplace_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) return out;
    b = e + 1;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

bool validDate(int64_t y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

void addError(protocol::Inventory& inv, std::string_view area, const base::Error& e) {
  inv.Errors->push_back(fmt::format("{}: {}", area, e.Text()));
}

}  // namespace

invRows splitRows(std::string_view text) {
  invRows rows;
  if (text.empty()) return rows;
  for (auto& row : split(text, kRowSep)) rows.push_back(split(row, kFieldSep));
  return rows;
}

base::Result<invRows> wmi(invSource& src, std::string_view ns, std::string_view query, std::string_view props) {
  std::string text;
  int code = src.WMIQuery(ns, query, props, kWMILimit, text);
  if (code != 0) return base::Fail(fmt::format("wmi {:#x}", static_cast<uint32_t>(code)));
  return splitRows(text);
}

int64_t atoi(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

uint64_t atou(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::vector<std::string> nonEmpty(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (auto& i : items) {
    auto t = trim(i);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string wmiTime(std::string_view s) {
  if (s.size() < 21) return "";
  auto head = s.substr(0, 14);
  if (!digits(head)) return "";
  const int64_t y = num(head.substr(0, 4));
  const int mo = num(head.substr(4, 2)), d = num(head.substr(6, 2));
  const int h = num(head.substr(8, 2)), mi = num(head.substr(10, 2)), sec = num(head.substr(12, 2));
  if (!validDate(y, mo, d) || h > 23 || mi > 59 || sec > 59) return "";
  // The offset in minutes; a date without one (exactly 21 characters) is taken as UTC.
  int64_t off = 0;
  if (s.size() > 21) {
    auto o = s.substr(21);
    if (o.front() == '+') o.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(o.data(), o.data() + o.size(), v);
    if (ec == std::errc() && p == o.data() + o.size()) off = v;
  }
  return base::Time::FromCivil(y, mo, d, h, mi, sec).Add(-std::chrono::minutes(off)).RFC3339();
}

std::string usDate(std::string_view s) {
  auto parts = split(trim(s), '/');
  if (parts.size() != 3) return "";
  auto& m = parts[0];
  auto& d = parts[1];
  auto& y = parts[2];
  if (!digits(m) || m.size() > 2 || !digits(d) || d.size() > 2 || !digits(y) || y.size() != 4) return "";
  const int mo = num(m), day = num(d);
  const int64_t year = num(y);
  if (!validDate(year, mo, day)) return "";
  return fmt::format("{:04d}-{:02d}-{:02d}", year, mo, day);
}

std::vector<protocol::InvApp> installedSoftware(invSource& src) {
  constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  std::vector<protocol::InvApp> apps;
  const std::pair<regRoot, regView> views[] = {
      {regRoot::LocalMachine, regView::Bits64}, {regRoot::LocalMachine, regView::Bits32},
      {regRoot::CurrentUser, regView::Bits64}};
  for (auto [root, view] : views) {
    auto key = src.OpenKey(root, view, kUninstall);
    if (!key) continue;
    size_t n = std::min<size_t>(key->subkeys.size(), 5000);
    for (size_t i = 0; i < n; ++i) {
      auto sub = src.OpenKey(root, view, fmt::format("{}\\{}", kUninstall, key->subkeys[i]));
      if (!sub) continue;
      auto str = [&](const char* name) {
        auto it = sub->strings.find(name);
        return it == sub->strings.end() ? std::string() : it->second;
      };
      auto sys = sub->numbers.find("SystemComponent");
      if (str("DisplayName").empty() || (sys != sub->numbers.end() && sys->second == 1) ||
          !str("ParentKeyName").empty())
        continue;
      apps.push_back({.Name = str("DisplayName"),
                      .Version = str("DisplayVersion"),
                      .Publisher = str("Publisher"),
                      .Installed = str("InstallDate")});
    }
  }
  return apps;
}

protocol::Inventory collect(invSource& src, base::Time now) {
  protocol::Inventory inv;
  inv.Errors.emplace();
  inv.Health.Battery = -1;

  // Machine id.
  {
    std::string guid;
    if (auto k = src.OpenKey(regRoot::LocalMachine, regView::Bits64, "SOFTWARE\\Microsoft\\Cryptography")) {
      if (auto it = k->strings.find("MachineGuid"); it != k->strings.end()) guid = it->second;
    }
    if (!guid.empty()) {
      inv.MachineID = agent::MachineID(lower(guid));
    } else {
      inv.MachineID = agent::MachineID("host:" + lower(src.Hostname()));
      inv.Errors->push_back("machine: geen MachineGuid");
    }
  }

  // Operating system.
  if (auto rows = wmi(src, kCIMV2,
                      "SELECT Caption,Version,BuildNumber,OSArchitecture,InstallDate,LastBootUpTime FROM "
                      "Win32_OperatingSystem",
                      "Caption,Version,BuildNumber,OSArchitecture,InstallDate,LastBootUpTime");
      !rows) {
    addError(inv, "os", rows.error());
  } else if (!rows->empty() && rows->front().size() == 6) {
    auto& r = rows->front();
    std::string_view caption = r[0];
    if (caption.size() >= 10 && caption.starts_with("Microsoft ")) caption.remove_prefix(10);
    inv.OS = {.Name = std::string(caption),
              .Version = r[1],
              .Build = r[2],
              .Arch = r[3],
              .InstallDate = wmiTime(r[4]),
              .LastBoot = wmiTime(r[5])};
    if (auto boot = protocol::ParseUTC(inv.OS.LastBoot)) {
      auto up = now.Sub(*boot);
      if (up > base::Duration::zero())
        inv.Health.UptimeSec = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
    }
  }
  if (auto k = src.OpenKey(regRoot::LocalMachine, regView::Bits64, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")) {
    if (auto it = k->strings.find("DisplayVersion"); it != k->strings.end()) inv.OS.Version = it->second;
    if (auto it = k->numbers.find("UBR"); it != k->numbers.end() && !inv.OS.Build.empty())
      inv.OS.Build += fmt::format(".{}", it->second);
  }

  // Computer.
  auto& c = inv.Computer;
  if (auto rows = wmi(src, kCIMV2,
                      "SELECT Name,Domain,PartOfDomain,Manufacturer,Model,TotalPhysicalMemory,UserName FROM "
                      "Win32_ComputerSystem",
                      "Name,Domain,PartOfDomain,Manufacturer,Model,TotalPhysicalMemory,UserName");
      !rows) {
    addError(inv, "computer", rows.error());
  } else if (!rows->empty() && rows->front().size() == 7) {
    auto& r = rows->front();
    c.Name = r[0];
    c.Domain = r[1];
    c.InDomain = r[2] == "1";
    c.Manufacturer = r[3];
    c.Model = r[4];
    c.RAM = atou(r[5]);
    if (!r[6].empty()) {
      if (!inv.LoggedOn) inv.LoggedOn.emplace();
      inv.LoggedOn->push_back(r[6]);
    }
  }
  if (auto rows = wmi(src, kCIMV2, "SELECT SerialNumber,SMBIOSBIOSVersion FROM Win32_BIOS",
                      "SerialNumber,SMBIOSBIOSVersion");
      !rows) {
    addError(inv, "bios", rows.error());
  } else if (!rows->empty() && rows->front().size() == 2) {
    c.Serial = rows->front()[0];
    c.BIOS = rows->front()[1];
  }
  if (auto rows = wmi(src, kCIMV2, "SELECT Name,NumberOfCores,NumberOfLogicalProcessors FROM Win32_Processor",
                      "Name,NumberOfCores,NumberOfLogicalProcessors");
      !rows) {
    addError(inv, "cpu", rows.error());
  } else {
    for (auto& r : *rows) {
      if (r.size() != 3) continue;
      c.Cores += atoi(r[1]);
      c.Threads += atoi(r[2]);
    }
    if (!rows->empty() && rows->front().size() == 3) c.CPU = rows->front()[0];
  }
  if (auto rows = wmi(src, kCIMV2, "SELECT Name FROM Win32_VideoController", "Name"); !rows) {
    addError(inv, "gpu", rows.error());
  } else {
    for (auto& r : *rows) {
      if (!c.GPUs) c.GPUs.emplace();
      c.GPUs->push_back(r[0]);
    }
  }

  // Disks, with the older class when the storage namespace is missing.
  if (auto rows = wmi(src, "ROOT\\Microsoft\\Windows\\Storage", "SELECT FriendlyName,Size,MediaType FROM MSFT_PhysicalDisk",
                      "FriendlyName,Size,MediaType")) {
    inv.Disks.emplace();
    for (auto& r : *rows) {
      if (r.size() != 3) continue;
      inv.Disks->push_back({.Model = r[0], .Size = atou(r[1]), .Media = r[2] == "3" ? "HDD" : r[2] == "4" ? "SSD" : ""});
    }
  } else if (auto old = wmi(src, kCIMV2, "SELECT Model,Size FROM Win32_DiskDrive", "Model,Size"); !old) {
    addError(inv, "schijven", old.error());
  } else {
    inv.Disks.emplace();
    for (auto& r : *old) {
      if (r.size() == 2) inv.Disks->push_back({.Model = r[0], .Size = atou(r[1]), .Media = ""});
    }
  }

  // Volumes, with their encryption state.
  std::map<std::string, std::string> bitlocker;
  if (auto rows = wmi(src, "ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption",
                      "SELECT DriveLetter,ProtectionStatus FROM Win32_EncryptableVolume", "DriveLetter,ProtectionStatus");
      !rows) {
    inv.Errors->push_back("bitlocker: niet te lezen (beheerdersrechten nodig)");
  } else {
    for (auto& r : *rows) {
      if (r.size() != 2 || r[0].empty() || r[1].size() != 1) continue;
      if (r[1] == "1") bitlocker[upper(r[0])] = "aan";
      else if (r[1] == "0") bitlocker[upper(r[0])] = "uit";
    }
  }
  if (auto rows = wmi(src, kCIMV2,
                      "SELECT DeviceID,VolumeName,FileSystem,Size,FreeSpace FROM Win32_LogicalDisk WHERE DriveType=3",
                      "DeviceID,VolumeName,FileSystem,Size,FreeSpace");
      !rows) {
    addError(inv, "volumes", rows.error());
  } else {
    inv.Volumes.emplace();
    for (auto& r : *rows) {
      if (r.size() != 5) continue;
      auto it = bitlocker.find(upper(r[0]));
      inv.Volumes->push_back({.Mount = r[0],
                              .Label = r[1],
                              .FS = r[2],
                              .Size = atou(r[3]),
                              .Free = atou(r[4]),
                              .BitLocker = it == bitlocker.end() ? "" : it->second});
    }
  }

  // Local accounts.
  {
    std::string text;
    int code = src.Users(kUsersLimit, text);
    if (code != 0) {
      inv.Errors->push_back(fmt::format("gebruikers: code {}", code));
    } else {
      inv.Users.emplace();
      for (auto& r : splitRows(text)) {
        if (r.size() != 5) continue;
        const uint64_t t = atou(r[4]);
        inv.Users->push_back({.Name = r[0],
                              .FullName = r[1],
                              .Admin = r[2] == "1",
                              .Disabled = r[3] == "1",
                              .LastLogon = t > 0 ? base::Time::FromUnix(static_cast<int64_t>(t)).RFC3339() : ""});
      }
    }
  }

  // Network adapters.
  if (auto rows = wmi(src, kCIMV2,
                      "SELECT Description,MACAddress,IPAddress,DefaultIPGateway,DNSServerSearchOrder FROM "
                      "Win32_NetworkAdapterConfiguration WHERE IPEnabled=TRUE",
                      "Description,MACAddress,IPAddress,DefaultIPGateway,DNSServerSearchOrder");
      !rows) {
    addError(inv, "netwerk", rows.error());
  } else {
    inv.Adapters.emplace();
    for (auto& r : *rows) {
      if (r.size() != 5) continue;
      protocol::InvNet n;
      n.Name = r[0];
      n.MAC = r[1];
      n.IPv4.emplace();
      n.IPv6.emplace();
      for (auto& a : nonEmpty(split(r[2], kItemSep))) (a.find(':') != std::string::npos ? *n.IPv6 : *n.IPv4).push_back(a);
      n.Gateway = nonEmpty(split(r[3], kItemSep));
      n.DNS = nonEmpty(split(r[4], kItemSep));
      inv.Adapters->push_back(std::move(n));
    }
  }
  {
    std::string text;
    if (src.WiFi(text) == 0 && !text.empty()) {
      auto names = nonEmpty(split(text, kItemSep));
      std::string joined;
      for (auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
      inv.WiFi = joined;
    }
  }

  // Security.
  auto& sec = inv.Security;
  if (auto rows = wmi(src, "ROOT\\SecurityCenter2", "SELECT displayName,productState FROM AntiVirusProduct",
                      "displayName,productState");
      !rows) {
    addError(inv, "virusscanner", rows.error());
  } else {
    sec.AV.emplace();
    for (auto& r : *rows) {
      if (r.size() != 2) continue;
      const int64_t state = atoi(r[1]);
      sec.AV->push_back({.Name = r[0], .Enabled = ((state >> 12) & 0xF) == 1, .UpToDate = ((state >> 4) & 0xF) == 0});
    }
  }
  if (auto rows = wmi(src, "ROOT\\StandardCimv2", "SELECT Name,Enabled FROM MSFT_NetFirewallProfile", "Name,Enabled");
      !rows) {
    addError(inv, "firewall", rows.error());
  } else {
    sec.Firewall.emplace();
    for (auto& r : *rows) {
      if (r.size() == 2) sec.Firewall->push_back({.Profile = r[0], .Enabled = r[1] == "1"});
    }
  }
  if (auto rows = wmi(src, kCIMV2, "SELECT HotFixID,InstalledOn FROM Win32_QuickFixEngineering", "HotFixID,InstalledOn");
      !rows) {
    addError(inv, "updates", rows.error());
  } else {
    sec.Updates.emplace();
    for (auto& r : *rows) {
      if (r.size() == 2) sec.Updates->push_back({.ID = r[0], .Installed = usDate(r[1])});
    }
  }

  // Battery.
  if (auto rows = wmi(src, kCIMV2, "SELECT EstimatedChargeRemaining,BatteryStatus FROM Win32_Battery",
                      "EstimatedChargeRemaining,BatteryStatus");
      rows && !rows->empty() && rows->front().size() == 2) {
    inv.Health.Battery = atoi(rows->front()[0]);
    inv.Health.OnAC = rows->front()[1] == "2";
  }

  inv.Software = installedSoftware(src);
  return inv;
}

namespace {

// One collection under way: the record it gives, for every caller that waits for it.
struct flight {
  std::mutex mu;
  std::condition_variable_any cv;
  base::Duration start{};
  std::optional<protocol::Inventory> record;
  int waiting = 0;  // callers in the wait for the record
};

// The collection under way for each source. A collection that never ends (a query stuck on a hung
// network share) keeps its thread; later callers wait for that one instead of adding threads without
// bound, and the next collection starts when it has ended.
std::mutex flightsMu;
std::map<const invSource*, std::shared_ptr<flight>> flights;

}  // namespace

base::Result<protocol::Inventory> Inventory(std::stop_token st, std::shared_ptr<invSource> src,
                                            const base::Clock& clock) {
  std::shared_ptr<flight> f;
  {
    std::lock_guard g(flightsMu);
    auto& slot = flights[src.get()];
    if (!slot) {
      auto fresh = std::make_shared<flight>();
      fresh->start = clock.Mono();
      try {
        // Left to finish on its own when its callers stop waiting; its record then goes nowhere.
        std::thread([fresh, src, now = clock.Now()] {
          auto inv = collect(*src, now);
          {
            std::lock_guard g(flightsMu);
            flights.erase(src.get());
          }
          std::lock_guard g(fresh->mu);
          fresh->record = std::move(inv);
          fresh->cv.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        flights.erase(src.get());
        return base::Fail("verzamelen: geen thread");
      }
      slot = std::move(fresh);
    }
    f = slot;
  }
  std::optional<protocol::Inventory> inv;
  {
    std::unique_lock lk(f->mu);
    ++f->waiting;
    const bool got = f->cv.wait(lk, st, [&] { return f->record.has_value(); });
    --f->waiting;
    if (!got) return base::Fail("verzamelen afgebroken");
    inv = f->record;
  }
  inv->Health.CollectSec = std::chrono::duration_cast<std::chrono::seconds>(clock.Mono() - f->start).count();
  agent::Normalize(*inv);
  if (auto v = inv->Validate(); !v) return std::unexpected(v.error());
  return std::move(*inv);
}

namespace testing {

int InventoryWaiting(const invSource& src) {
  std::shared_ptr<flight> f;
  {
    std::lock_guard g(flightsMu);
    auto it = flights.find(&src);
    if (it == flights.end()) return 0;
    f = it->second;
  }
  std::lock_guard g(f->mu);
  return f->waiting;
}

}  // namespace testing

}  // namespace winplat
