// The PC inventory and the health summary derived from it: the records, their limits, the summary's
// derivation and the inventory's transfer as compressed chunks.
//
// Every inventory member is always written; a list that was never filled is written as null, an
// empty one as [].
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/json.h"

namespace protocol {

template <class T>
using InvList = std::optional<std::vector<T>>;

struct InvOS {
  std::string Name, Version, Build, Arch, InstallDate, LastBoot;

  static constexpr auto members = std::tuple{
      member("name", &InvOS::Name),       member("version", &InvOS::Version),
      member("build", &InvOS::Build),     member("arch", &InvOS::Arch),
      member("install_date", &InvOS::InstallDate), member("last_boot", &InvOS::LastBoot)};
  bool operator==(const InvOS&) const = default;
};

struct InvComputer {
  std::string Name, Domain;
  bool InDomain = false;
  std::string Manufacturer, Model, Serial, BIOS, CPU;
  int64_t Cores = 0;
  int64_t Threads = 0;
  uint64_t RAM = 0;
  InvList<std::string> GPUs;

  static constexpr auto members = std::tuple{
      member("name", &InvComputer::Name),
      member("domain", &InvComputer::Domain),
      member("in_domain", &InvComputer::InDomain),
      member("manufacturer", &InvComputer::Manufacturer),
      member("model", &InvComputer::Model),
      member("serial", &InvComputer::Serial),
      member("bios", &InvComputer::BIOS),
      member("cpu", &InvComputer::CPU),
      member("cores", &InvComputer::Cores),
      member("threads", &InvComputer::Threads),
      member("ram", &InvComputer::RAM),
      member("gpus", &InvComputer::GPUs)};
  bool operator==(const InvComputer&) const = default;
};

struct InvDisk {
  std::string Model;
  uint64_t Size = 0;
  std::string Media;  // "SSD", "HDD" or empty

  static constexpr auto members =
      std::tuple{member("model", &InvDisk::Model), member("size", &InvDisk::Size), member("media", &InvDisk::Media)};
  bool operator==(const InvDisk&) const = default;
};

struct InvVolume {
  std::string Mount, Label, FS;
  uint64_t Size = 0;
  uint64_t Free = 0;
  std::string BitLocker;  // "aan", "uit" or empty

  static constexpr auto members = std::tuple{
      member("mount", &InvVolume::Mount), member("label", &InvVolume::Label), member("fs", &InvVolume::FS),
      member("size", &InvVolume::Size),   member("free", &InvVolume::Free),   member("bitlocker", &InvVolume::BitLocker)};
  bool operator==(const InvVolume&) const = default;
};

struct InvUser {
  std::string Name, FullName;
  bool Admin = false;
  bool Disabled = false;
  std::string LastLogon;

  static constexpr auto members = std::tuple{
      member("name", &InvUser::Name), member("full_name", &InvUser::FullName), member("admin", &InvUser::Admin),
      member("disabled", &InvUser::Disabled), member("last_logon", &InvUser::LastLogon)};
  bool operator==(const InvUser&) const = default;
};

struct InvNet {
  std::string Name, MAC;
  InvList<std::string> IPv4, IPv6, Gateway, DNS;

  static constexpr auto members = std::tuple{
      member("name", &InvNet::Name),       member("mac", &InvNet::MAC),         member("ipv4", &InvNet::IPv4),
      member("ipv6", &InvNet::IPv6),       member("gateway", &InvNet::Gateway), member("dns", &InvNet::DNS)};
  bool operator==(const InvNet&) const = default;
};

struct InvAV {
  std::string Name;
  bool Enabled = false;
  bool UpToDate = false;

  static constexpr auto members = std::tuple{member("name", &InvAV::Name), member("enabled", &InvAV::Enabled),
                                             member("up_to_date", &InvAV::UpToDate)};
  bool operator==(const InvAV&) const = default;
};

struct InvFirewall {
  std::string Profile;
  bool Enabled = false;

  static constexpr auto members =
      std::tuple{member("profile", &InvFirewall::Profile), member("enabled", &InvFirewall::Enabled)};
  bool operator==(const InvFirewall&) const = default;
};

struct InvUpdate {
  std::string ID, Installed;

  static constexpr auto members =
      std::tuple{member("id", &InvUpdate::ID), member("installed", &InvUpdate::Installed)};
  bool operator==(const InvUpdate&) const = default;
};

struct InvSecurity {
  InvList<InvAV> AV;
  InvList<InvFirewall> Firewall;
  InvList<InvUpdate> Updates;

  static constexpr auto members = std::tuple{member("av", &InvSecurity::AV), member("firewall", &InvSecurity::Firewall),
                                             member("updates", &InvSecurity::Updates)};
  bool operator==(const InvSecurity&) const = default;
};

struct InvHealth {
  uint64_t UptimeSec = 0;
  int64_t Battery = 0;  // percent, -1 without a battery
  bool OnAC = false;
  int64_t CollectSec = 0;

  static constexpr auto members =
      std::tuple{member("uptime_sec", &InvHealth::UptimeSec), member("battery", &InvHealth::Battery),
                 member("on_ac", &InvHealth::OnAC), member("collect_sec", &InvHealth::CollectSec)};
  bool operator==(const InvHealth&) const = default;
};

struct InvApp {
  std::string Name, Version, Publisher, Installed;

  static constexpr auto members = std::tuple{member("name", &InvApp::Name), member("version", &InvApp::Version),
                                             member("publisher", &InvApp::Publisher),
                                             member("installed", &InvApp::Installed)};
  bool operator==(const InvApp&) const = default;
};

struct Inventory {
  std::string MachineID;
  InvOS OS;
  InvComputer Computer;
  InvList<InvDisk> Disks;
  InvList<InvVolume> Volumes;
  InvList<InvUser> Users;
  InvList<std::string> LoggedOn;
  InvList<InvNet> Adapters;
  std::string WiFi;
  InvSecurity Security;
  InvHealth Health;
  InvList<InvApp> Software;
  InvList<std::string> Errors;

  static constexpr auto members = std::tuple{
      member("machine_id", &Inventory::MachineID), member("os", &Inventory::OS),
      member("computer", &Inventory::Computer),    member("disks", &Inventory::Disks),
      member("volumes", &Inventory::Volumes),      member("users", &Inventory::Users),
      member("logged_on", &Inventory::LoggedOn),   member("adapters", &Inventory::Adapters),
      member("wifi", &Inventory::WiFi),            member("security", &Inventory::Security),
      member("health", &Inventory::Health),        member("software", &Inventory::Software),
      member("errors", &Inventory::Errors)};
  bool operator==(const Inventory&) const = default;

  // Nothing when the whole record keeps its limits, else the first failure.
  base::Status Validate() const;
};

struct HealthVol {
  std::string Mount;
  uint64_t Size = 0;
  uint64_t Free = 0;

  static constexpr auto members =
      std::tuple{member("mount", &HealthVol::Mount), member("size", &HealthVol::Size), member("free", &HealthVol::Free)};
  bool operator==(const HealthVol&) const = default;
};

struct HealthAV {
  std::string Name;
  bool On = false;

  static constexpr auto members = std::tuple{member("name", &HealthAV::Name), member("on", &HealthAV::On)};
  bool operator==(const HealthAV&) const = default;
};

struct HealthNet {
  std::string MAC;
  List<std::string> IPv4;
  List<std::string> GW;

  static constexpr auto members =
      std::tuple{member("mac", &HealthNet::MAC), member("ipv4", &HealthNet::IPv4), member("gw", &HealthNet::GW)};
  bool operator==(const HealthNet&) const = default;
};

// The small health summary. Its lists are never absent: an empty one is written as [].
struct HostHealth {
  List<HealthVol> Vols;
  List<HealthAV> AV;
  List<HealthNet> Nets;

  static constexpr auto members =
      std::tuple{member("vols", &HostHealth::Vols), member("av", &HostHealth::AV), member("nets", &HostHealth::Nets)};
  bool operator==(const HostHealth&) const = default;

  base::Status Validate() const;
};

// One chunk of a compressed inventory.
struct InventoryPart {
  int64_t ID = 0;     // the transfer's id, the same in every chunk
  int64_t Part = 0;   // 0-based chunk number
  int64_t Parts = 0;  // number of chunks, 1..16
  Bytes Data;         // at most kInventoryChunk bytes

  static constexpr auto members = std::tuple{member("id", &InventoryPart::ID), member("part", &InventoryPart::Part),
                                             member("parts", &InventoryPart::Parts),
                                             member("data", &InventoryPart::Data)};
  bool operator==(const InventoryPart&) const = default;
};

inline constexpr size_t kMaxInventoryJSON = 1 << 20;
inline constexpr size_t kInventoryChunk = 40960;
inline constexpr size_t kMaxInventoryParts = 16;
inline constexpr uint64_t kMaxHealthVolumeSize = uint64_t{1} << 60;

// The summary of an inventory, trimmed to the summary's limits; never fails.
HostHealth HealthFromInventory(const Inventory& inv);

// Validates the inventory, writes it as JSON, compresses it and cuts it into chunks.
base::Result<std::vector<InventoryPart>> EncodeInventory(const Inventory& inv, int64_t id);

// A hardware address in its one canonical form: six pairs of lower-case hex digits joined by ':',
// neither all zeros nor the broadcast address.
bool ValidMAC(std::string_view s);

// The steps of EncodeInventory after the JSON is written, and the cutting alone; for tests.
base::Result<std::vector<InventoryPart>> encodeInventoryJSON(std::string_view json, int64_t id);
base::Result<std::vector<InventoryPart>> splitInventory(std::span<const uint8_t> compressed, int64_t id);

}  // namespace protocol
