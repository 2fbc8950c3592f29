// The inventory's system answers on Linux: a read-only provider that answers exactly the queries the
// collection makes, in WMI's text forms, from the files a Linux system keeps (read under a root folder,
// so tests can point it at a fixture tree) and from getifaddrs. Classes without a counterpart here
// (virus scanners, firewall profiles, hotfixes, volume encryption) answer no rows; there is no wireless
// service.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "internal/agent/winplat/inventory.h"
#include "internal/base/utf8.h"

namespace winplat {

namespace {

namespace fs = std::filesystem;

// HRESULT-style failure codes, cast to int so they come out negative. WMIQuery answers
// kInvalidQuery when the namespace appears in the table but the query does not, and
// kInvalidNamespace when no table key has that namespace.
constexpr int kInvalidQuery = static_cast<int>(0x80041017u);      // WBEM_E_INVALID_QUERY
constexpr int kInvalidNamespace = static_cast<int>(0x8004100Eu);  // WBEM_E_INVALID_NAMESPACE
// The cap value() puts on a single value, counted in UTF-8 characters rather than bytes.
constexpr size_t kMaxValueChars = 4096;
// The most accounts Users reports. Only accounts that pass the uid filter count towards it.
constexpr size_t kMaxUsers = 200;
// Users reads the four-byte time at the start of each record, at offset uid times this size.
constexpr size_t kLastlogRecord = 292;  // time (4), line (32), host (256)

// Casting to unsigned char keeps isspace defined for bytes above 0x7F. All-blank input gives an
// empty string.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A value as the native functions give it: valid UTF-8, at most 4096 characters, no byte below 0x20.
std::string value(std::string_view s) {
  // The text is made valid UTF-8 first, so DecodeRune steps over whole characters and the cut
  // below falls on a character boundary.
  std::string v = base::ToValidUTF8(s);
  size_t chars = 0, i = 0;
  // i ends at the byte offset just past the 4096th character. For example, 5000 two-byte
  // characters keep 8192 bytes.
  while (i < v.size() && chars < kMaxValueChars) {
    i += base::DecodeRune(v, i).second;
    ++chars;
  }
  v.resize(i);
  // The cleaning also catches 0x1D, 0x1E and 0x1F. A value therefore cannot carry a separator that
  // would split it into extra items, fields or rows; tabs and newlines become spaces too.
  for (auto& c : v)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return v;
}

// Rows of fields into the native text; false past limit.
bool join(const std::vector<std::vector<std::string>>& rows, size_t limit, std::string& text) {
  // Rows go in with 0x1E only between them and fields with 0x1F only between them, so no rows give
  // an empty text.
  text.clear();
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r) text += kRowSep;
    for (size_t f = 0; f < rows[r].size(); ++f) {
      if (f) text += kFieldSep;
      text += rows[r][f];
    }
    // The limit is checked after each whole row. On false, text holds the rows up to and including
    // the one that passed the limit.
    if (text.size() > limit) return false;
  }
  return true;
}

// Each item goes through value(), so an item's own control bytes become spaces and only the 0x1D
// placed here separates items. An empty list gives an empty text.
std::string joinItems(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += kItemSep;
    out += value(items[i]);
  }
  return out;
}

// "yyyymmddHHMMSS.000000+000" of a time in seconds since 1970.
std::string wmiDate(int64_t unix) {
  // The fraction is always zero and the offset always +000, so the time is written as UTC to the
  // whole second.
  auto c = base::Time::FromUnix(unix).ToCivil();
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}.000000+000", c.year, c.month, c.day, c.hour, c.min, c.sec);
}

class systemSource final : public invSource {
 public:
  // Trailing slashes are dropped but a lone "/" is kept, so path() can tell the system root from a
  // fixture root.
  systemSource(std::string root, std::function<std::string()> consoleUser)
      : root_(std::move(root)), consoleUser_(std::move(consoleUser)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  int WMIQuery(std::string_view ns, std::string_view query, std::string_view, size_t limit,
               std::string& text) override {
    // Tables are looked up by namespace, a bar and the query text. props is ignored because each
    // row function already returns its columns in the order of its query's SELECT list.
    auto q = queries().find(std::string(ns) + '|' + std::string(query));
    if (q == queries().end()) {
      // The text must match a table key byte for byte; any other spelling of a known query in a
      // known namespace gets kInvalidQuery.
      for (auto& [k, _] : queries())
        if (k.starts_with(std::string(ns) + '|')) return kInvalidQuery;
      return kInvalidNamespace;
    }
    // Calls the member function stored for this query on this source.
    auto rows = (this->*(q->second.rows))();
    // Columns whose bit is set in arrays were built with joinItems. Running value() again would
    // turn their 0x1D separators into spaces, so those columns are left as they are.
    for (auto& r : rows) {
      for (size_t i = 0; i < r.size(); ++i) {
        // An array's items are values already, joined by the item separator, which stays.
        if (!(q->second.arrays >> i & 1)) r[i] = value(r[i]);
      }
    }
    // Classes answered by none() produce no rows, so they return 0 with an empty text.
    return join(rows, limit, text) ? 0 : kOverflow;
  }

  int Users(size_t limit, std::string& text) override;

  // Always reports that there is no wireless service and leaves text untouched.
  int WiFi(std::string&) override { return 1; }

  std::optional<regKey> OpenKey(regRoot root, regView view, std::string_view path) override;

  // The trim drops the file's trailing newline. A missing file gives an empty name.
  std::string Hostname() override { return trim(read("/proc/sys/kernel/hostname")); }

 private:
  using rowsFn = std::vector<std::vector<std::string>> (systemSource::*)();
  // The constructor is implicit, so table entries with plain array columns can give just the
  // member pointer.
  struct query {
    query(rowsFn r, uint32_t a = 0) : rows(r), arrays(a) {}
    rowsFn rows;
    uint32_t arrays;  // one bit per column whose property is an array of strings (made with joinItems)
  };
  // Built once, as a function-local static. The key is the namespace and the query text, joined by
  // a bar.
  static const std::map<std::string, query>& queries();

  // p is always an absolute path, so a fixture root is simply prefixed to it.
  std::string path(std::string_view p) const { return root_ == "/" ? std::string(p) : root_ + std::string(p); }
  // A file that cannot be opened yields no characters, so it reads as an empty text.
  std::string read(std::string_view p) const {
    std::ifstream f(path(p), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The error_code overload means an unreadable path counts as absent instead of throwing.
  bool exists(std::string_view p) const {
    std::error_code ec;
    return fs::exists(path(p), ec);
  }
  // A final newline does not add an empty last line.
  std::vector<std::string> lines(std::string_view p) const {
    std::vector<std::string> out;
    std::istringstream in(read(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // KEY=value lines of os-release.
  std::map<std::string, std::string> osRelease() const {
    // Later duplicate keys overwrite earlier ones. Lines without '=' are skipped.
    std::map<std::string, std::string> kv;
    auto ls = lines("/etc/os-release");
    // The /usr/lib copy is read only when /etc gives no lines at all.
    if (ls.empty()) ls = lines("/usr/lib/os-release");
    for (auto& l : ls) {
      auto eq = l.find('=');
      if (eq == std::string::npos) continue;
      std::string v = trim(l.substr(eq + 1));
      // Quotes are removed only when the same quote character opens and closes the value.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      kv[trim(l.substr(0, eq))] = v;
    }
    return kv;
  }
  // Returns every token after the keyword, from every matching line, in file order.
  std::vector<std::string> resolv(std::string_view key) const {
    std::vector<std::string> out;
    for (auto& l : lines("/etc/resolv.conf")) {
      std::istringstream in(l);
      std::string k, v;
      in >> k;
      if (k != key) continue;
      while (in >> v) out.push_back(v);
    }
    return out;
  }
  // Values under the DMI folder end in a newline, which the trim removes. A missing attribute
  // gives an empty text.
  std::string dmi(std::string_view name) const { return trim(read(fmt::format("/sys/class/dmi/id/{}", name))); }

  std::vector<std::vector<std::string>> os();
  std::vector<std::vector<std::string>> computer();
  std::vector<std::vector<std::string>> bios();
  std::vector<std::vector<std::string>> cpu();
  std::vector<std::vector<std::string>> gpu();
  std::vector<std::vector<std::string>> disks();
  // Answers classes this system has no counterpart for: zero rows, not a failure.
  std::vector<std::vector<std::string>> none() { return {}; }
  std::vector<std::vector<std::string>> volumes();
  std::vector<std::vector<std::string>> network();
  std::vector<std::vector<std::string>> battery();

  // The installed packages of dpkg's status file by key (name, or name:arch). The list of the
  // uninstall key reads the file anew, as every collection opens that key first; its subkeys are
  // looked up in what that read found.
  struct pkg {
    std::string name, version, maintainer, arch;
  };
  using pkgMap = std::map<std::string, pkg>;
  // Reads dpkg's status file into a new map. The source's cache is not touched.
  std::shared_ptr<const pkgMap> readPackages() const;
  // With fresh set, re-reads and replaces the cache. Otherwise it returns the cached map, reading
  // only when nothing is cached yet.
  std::shared_ptr<const pkgMap> packages(bool fresh);

  std::string root_;
  const std::function<std::string()> consoleUser_;
  // Guards pkgs_ only. The file read itself happens outside the lock.
  std::mutex pkgMu_;
  // Held as a shared pointer to const, so a caller keeps its snapshot even while another
  // collection installs a newer map.
  std::shared_ptr<const pkgMap> pkgs_;
};

// Column order in each row function must follow its SELECT list, because WMIQuery ignores the
// requested props.
const std::map<std::string, systemSource::query>& systemSource::queries() {
  static const std::map<std::string, query> q = {
      {"ROOT\\CIMV2|SELECT Caption,Version,BuildNumber,OSArchitecture,InstallDate,LastBootUpTime FROM Win32_OperatingSystem",
       &systemSource::os},
      {"ROOT\\CIMV2|SELECT Name,Domain,PartOfDomain,Manufacturer,Model,TotalPhysicalMemory,UserName FROM Win32_ComputerSystem",
       &systemSource::computer},
      {"ROOT\\CIMV2|SELECT SerialNumber,SMBIOSBIOSVersion FROM Win32_BIOS", &systemSource::bios},
      {"ROOT\\CIMV2|SELECT Name,NumberOfCores,NumberOfLogicalProcessors FROM Win32_Processor", &systemSource::cpu},
      {"ROOT\\CIMV2|SELECT Name FROM Win32_VideoController", &systemSource::gpu},
      {"ROOT\\Microsoft\\Windows\\Storage|SELECT FriendlyName,Size,MediaType FROM MSFT_PhysicalDisk",
       &systemSource::disks},
      {"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption|SELECT DriveLetter,ProtectionStatus FROM Win32_EncryptableVolume",
       &systemSource::none},
      {"ROOT\\CIMV2|SELECT DeviceID,VolumeName,FileSystem,Size,FreeSpace FROM Win32_LogicalDisk WHERE DriveType=3",
       &systemSource::volumes},
      {"ROOT\\CIMV2|SELECT Description,MACAddress,IPAddress,DefaultIPGateway,DNSServerSearchOrder FROM "
       "Win32_NetworkAdapterConfiguration WHERE IPEnabled=TRUE",
       {&systemSource::network, 0b11100}},
      {"ROOT\\SecurityCenter2|SELECT displayName,productState FROM AntiVirusProduct", &systemSource::none},
      {"ROOT\\StandardCimv2|SELECT Name,Enabled FROM MSFT_NetFirewallProfile", &systemSource::none},
      {"ROOT\\CIMV2|SELECT HotFixID,InstalledOn FROM Win32_QuickFixEngineering", &systemSource::none},
      {"ROOT\\CIMV2|SELECT EstimatedChargeRemaining,BatteryStatus FROM Win32_Battery", &systemSource::battery},
  };
  return q;
}

// Columns in SELECT order: caption, version, build, architecture, install time and boot time. The
// build column gets the kernel release.
std::vector<std::vector<std::string>> systemSource::os() {
  auto rel = osRelease();
  // Prefers PRETTY_NAME, then NAME, then "Linux".
  std::string caption = rel.count("PRETTY_NAME") ? rel["PRETTY_NAME"] : rel.count("NAME") ? rel["NAME"] : "Linux";
  std::string arch = trim(read("/proc/sys/kernel/arch"));
  std::string installed, boot;
  struct stat st{};
  // The install time is the modification time of /var/log/installer. When the file is missing, the
  // field stays empty.
  if (::stat(path("/var/log/installer").c_str(), &st) == 0) installed = wmiDate(st.st_mtim.tv_sec);
  for (auto& l : lines("/proc/stat")) {
    // "btime " is six characters long, so the number of seconds starts right after it.
    if (l.starts_with("btime ")) boot = wmiDate(std::strtoll(l.c_str() + 6, nullptr, 10));
  }
  return {{caption, rel["VERSION_ID"], trim(read("/proc/sys/kernel/osrelease")), arch, installed, boot}};
}

std::vector<std::vector<std::string>> systemSource::computer() {
  std::string domain;
  // The first "domain" entry is used; when there is none, the first "search" entry.
  if (auto d = resolv("domain"); !d.empty()) domain = d.front();
  else if (auto s = resolv("search"); !s.empty()) domain = s.front();
  uint64_t ram = 0;
  for (auto& l : lines("/proc/meminfo")) {
    // MemTotal is given in kB. For example, 16318000 becomes 16709632000 bytes; the nine
    // characters skipped are "MemTotal:".
    if (l.starts_with("MemTotal:")) ram = std::strtoull(l.c_str() + 9, nullptr, 10) * 1024;
  }
  // PartOfDomain is always "0". The user column comes from the consoleUser callback, or is empty
  // when there is none.
  return {{Hostname(), domain, "0", dmi("sys_vendor"), dmi("product_name"), std::to_string(ram),
           consoleUser_ ? consoleUser_() : ""}};
}

std::vector<std::vector<std::string>> systemSource::bios() { return {{dmi("product_serial"), dmi("bios_version")}}; }

// One row per processor package: its name, cores and logical processors.
std::vector<std::vector<std::string>> systemSource::cpu() {
  // Each block of /proc/cpuinfo up to a blank line is one logical processor, grouped here by its
  // physical id. Four blocks with physical id 0 and "cpu cores: 2" give the row name, 2, 4.
  struct package {
    std::string name;
    long cores = 0;
    long threads = 0;
  };
  std::map<long, package> pk;
  std::string name;
  long id = 0, cores = 0;
  bool any = false;
  // The "any" flag ignores blank lines that follow no processor entry, such as a double blank
  // line. The first model name seen for a package is the one kept.
  auto flush = [&] {
    if (!any) return;
    auto& p = pk[id];
    if (p.name.empty()) p.name = name;
    if (cores > 0) p.cores = cores;
    ++p.threads;
    name.clear();
    id = cores = 0;
    any = false;
  };
  for (auto& l : lines("/proc/cpuinfo")) {
    auto colon = l.find(':');
    if (colon == std::string::npos) {
      // Only a blank line closes a block. The last block is closed by the flush after the loop.
      if (trim(l).empty()) flush();
      continue;
    }
    std::string k = trim(l.substr(0, colon)), v = trim(l.substr(colon + 1));
    if (k == "processor") any = true;
    else if (k == "model name") name = v;
    else if (k == "physical id") id = std::strtol(v.c_str(), nullptr, 10);
    else if (k == "cpu cores") cores = std::strtol(v.c_str(), nullptr, 10);
  }
  flush();
  std::vector<std::vector<std::string>> rows;
  // When "cpu cores" is missing, the core count falls back to the count of logical processors.
  for (auto& [_, p] : pk)
    rows.push_back({p.name, std::to_string(p.cores > 0 ? p.cores : p.threads), std::to_string(p.threads)});
  return rows;
}

// PCI display controllers, named from pci.ids when it is there.
std::vector<std::vector<std::string>> systemSource::gpu() {
  // Device folders are sorted so rows come out in a stable order.
  std::vector<std::pair<std::string, std::string>> ids;  // vendor, device (lower-case hex)
  std::error_code ec;
  std::vector<fs::path> devs;
  // An unreadable folder leaves ec set and the loop empty, which gives no rows.
  for (auto& e : fs::directory_iterator(path("/sys/bus/pci/devices"), ec)) devs.push_back(e.path());
  std::sort(devs.begin(), devs.end());
  for (auto& d : devs) {
    auto slurp = [&](const char* f) {
      std::ifstream in(d / f);
      std::string s;
      in >> s;
      return s;
    };
    // Keeps devices whose class begins with 0x03, the PCI display-controller base class.
    if (!slurp("class").starts_with("0x03")) continue;
    // Removing the "0x" prefix makes the ids compare with the four hex digits at the start of
    // pci.ids lines.
    auto strip = [](std::string s) { return s.starts_with("0x") ? s.substr(2) : s; };
    ids.emplace_back(strip(slurp("vendor")), strip(slurp("device")));
  }
  // Without display devices, the pci.ids file is not opened at all.
  if (ids.empty()) return {};
  std::map<std::pair<std::string, std::string>, std::string> names;
  std::map<std::string, std::string> vendors;
  std::set<std::string> wanted;
  for (auto& [v, _] : ids) wanted.insert(v);
  // Only the first of these files that exists is read, because of the break below.
  for (const char* f : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    if (!exists(f)) continue;
    std::ifstream in(path(f));
    std::string vendor;
    for (std::string l; std::getline(in, l);) {
      if (l.empty() || l[0] == '#') continue;
      // A line without a leading tab starts a vendor: four hex digits, then its name. A line that
      // is too short resets the vendor so the lines under it match nothing.
      if (l[0] != '\t') {
        vendor = l.size() > 6 ? l.substr(0, 4) : "";
        if (wanted.count(vendor)) vendors[vendor] = trim(l.substr(4));
      } else if (l.size() > 6 && l[1] != '\t' && wanted.count(vendor)) {
        // A line with one tab is a device of the current vendor. Lines with two tabs are skipped;
        // only wanted vendors are stored.
        names[{vendor, l.substr(1, 4)}] = trim(l.substr(5));
      }
    }
    break;
  }
  std::vector<std::vector<std::string>> rows;
  for (auto& id : ids) {
    auto n = names.find(id);
    auto v = vendors.find(id.first);
    // A device gets the "vendor device" name only when both are known. Otherwise it gets "PCI
    // vendor:device" in hex.
    if (n != names.end() && v != vendors.end()) rows.push_back({v->second + " " + n->second});
    else rows.push_back({fmt::format("PCI {}:{}", id.first, id.second)});
  }
  return rows;
}

// Block devices with a device behind them: model, size and whether they spin (3) or not (4).
std::vector<std::vector<std::string>> systemSource::disks() {
  // Rows are model, size in bytes and media type.
  std::vector<std::vector<std::string>> rows;
  std::error_code ec;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(path("/sys/block"), ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    std::string base = "/sys/block/" + n;
    // Entries without a device link are skipped.
    if (!exists(base + "/device")) continue;
    std::string model = trim(read(base + "/device/model"));
    // The size file counts 512-byte sectors regardless of the device's own sector size, hence the
    // multiplication below.
    uint64_t sectors = std::strtoull(read(base + "/size").c_str(), nullptr, 10);
    std::string rot = trim(read(base + "/queue/rotational"));
    // An empty model falls back to the block name. Rotational 1 gives 3, 0 gives 4, and anything
    // else gives 0.
    rows.push_back({model.empty() ? n : model, std::to_string(sectors * 512), rot == "1" ? "3" : rot == "0" ? "4" : "0"});
  }
  return rows;
}

// Mounted block devices (first mount of each), with the label that names the device.
std::vector<std::vector<std::string>> systemSource::volumes() {
  // Maps the block name a label's link points to (its last path component) to the decoded label.
  std::map<std::string, std::string> labels;  // device name -> label
  std::error_code ec;
  for (auto& e : fs::directory_iterator(path("/dev/disk/by-label"), ec)) {
    // Entries that are not symlinks fail here and are skipped.
    auto target = fs::read_symlink(e.path(), ec);
    if (ec) continue;
    std::string label = e.path().filename().string();
    // Names in by-label escape some bytes as \xHH.
    std::string un;
    for (size_t i = 0; i < label.size(); ++i) {
      // "\x20" becomes a space. The two digits are read as hex, and i skips the rest of the
      // escape.
      if (label[i] == '\\' && i + 3 < label.size() && label[i + 1] == 'x') {
        un += static_cast<char>(std::strtol(label.substr(i + 2, 2).c_str(), nullptr, 16));
        i += 3;
      } else {
        un += label[i];
      }
    }
    labels[target.filename().string()] = un;
  }
  // "\040" becomes a space. The three digits are read as octal, and i skips past them.
  auto unescape = [](const std::string& s) {  // mounts escape blanks and the like as \ooo
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 3 < s.size() + 0 && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::vector<std::string>> rows;
  std::set<std::string> seen;
  // /proc/mounts is read only when the process's own mount list gives no lines.
  auto ls = lines("/proc/self/mounts");
  if (ls.empty()) ls = lines("/proc/mounts");
  for (auto& l : ls) {
    std::istringstream in(l);
    std::string dev, mnt, type;
    // Only /dev/ devices are reported, and only at their first mount point. A bind or a second
    // mount of the same device is dropped.
    if (!(in >> dev >> mnt >> type) || !dev.starts_with("/dev/") || !seen.insert(dev).second) continue;
    mnt = unescape(mnt);
    struct statvfs sv{};
    // Mounts whose statistics cannot be read under the root are left out.
    if (::statvfs(path(mnt).c_str(), &sv) != 0) continue;
    auto lab = labels.find(fs::path(dev).filename().string());
    // Size is total blocks and free is f_bavail, the space unprivileged users may use, both times
    // the fragment size.
    rows.push_back({mnt, lab == labels.end() ? "" : lab->second, type,
                    std::to_string(uint64_t(sv.f_blocks) * sv.f_frsize), std::to_string(uint64_t(sv.f_bavail) * sv.f_frsize)});
  }
  return rows;
}

// Interfaces that are up with an address: name, hardware address, addresses, default gateway and the
// resolver's name servers.
std::vector<std::vector<std::string>> systemSource::network() {
  struct nic {
    std::string mac;
    std::vector<std::string> addrs;
  };
  // getifaddrs gives one entry per address of each interface, so entries are merged by name.
  std::map<std::string, nic> nics;
  // Keeps interfaces in the order getifaddrs first lists them, not in map order.
  std::vector<std::string> order;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Loopback, down and address-less entries are skipped.
    if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) continue;
    std::string name = a->ifa_name;
    if (!nics.count(name)) order.push_back(name);
    auto& n = nics[name];
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      n.addrs.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
      n.addrs.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      // Only six-byte hardware addresses become a MAC, written as upper-case hex pairs separated
      // by colons.
      if (ll->sll_halen == 6) {
        auto* m = ll->sll_addr;
        n.mac = fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", m[0], m[1], m[2], m[3], m[4], m[5]);
      }
    }
  }
  ::freeifaddrs(list);
  // Default routes of /proc/net/route: destination 0, gateway in network byte order as hex.
  std::map<std::string, std::vector<std::string>> gws;
  // Each line gives interface, destination and gateway. Only default routes (destination all
  // zeros) with a nonzero gateway are kept, and the header line fails the destination test.
  for (auto& l : lines("/proc/net/route")) {
    std::istringstream in(l);
    std::string iface, dest, gw;
    if (!(in >> iface >> dest >> gw) || dest != "00000000") continue;
    // The hex text is the kernel's own 32-bit value. Storing it back in s_addr as parsed restores
    // the kernel's value without any byte swap.
    uint32_t g = static_cast<uint32_t>(std::strtoul(gw.c_str(), nullptr, 16));
    if (g == 0) continue;
    in_addr a{.s_addr = g};
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    gws[iface].emplace_back(buf);
  }
  // The resolver's name servers apply to the whole system, so every adapter row gets the same
  // list.
  const auto dns = resolv("nameserver");
  std::vector<std::vector<std::string>> rows;
  for (auto& name : order) {
    auto& n = nics[name];
    // Interfaces with only a hardware address are dropped.
    if (n.addrs.empty()) continue;
    rows.push_back({name, n.mac, joinItems(n.addrs), joinItems(gws[name]), joinItems(dns)});
  }
  return rows;
}

// The first battery: its charge, and 2 (on mains) unless it discharges.
std::vector<std::vector<std::string>> systemSource::battery() {
  // Rows are charge and status: 1 while discharging, 2 otherwise (charging, full or unknown).
  std::error_code ec;
  std::vector<fs::path> supplies;
  for (auto& e : fs::directory_iterator(path("/sys/class/power_supply"), ec)) supplies.push_back(e.path());
  std::sort(supplies.begin(), supplies.end());
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return trim(s);
  };
  for (auto& s : supplies) {
    // Supplies are sorted, so "first" means the first by path. Mains adapters and other types are
    // skipped.
    if (slurp(s / "type") != "Battery") continue;
    // capacity is passed through as written. A battery without that file gives an empty charge.
    return {{slurp(s / "capacity"), slurp(s / "status") == "Discharging" ? "1" : "2"}};
  }
  return {};
}

// Rows are name, full name, admin, disabled and last logon. Three files add to the passwd list:
// group membership, locked passwords and last logon times.
int systemSource::Users(size_t limit, std::string& text) {
  auto passwd = lines("/etc/passwd");
  // An empty or unreadable passwd file is the failing-enumeration case: status 2.
  if (passwd.empty()) return 2;  // the account list cannot be read
  std::set<std::string> admins;
  std::string sudoGid;
  for (auto& l : lines("/etc/group")) {
    std::vector<std::string> f;
    std::istringstream in(l);
    for (std::string x; std::getline(in, x, ':');) f.push_back(x);
    // Only the group named sudo is read. Its gid and member list feed the admin test below.
    if (f.size() < 3 || f[0] != "sudo") continue;
    sudoGid = f[2];
    if (f.size() > 3) {
      std::istringstream m(f[3]);
      for (std::string u; std::getline(m, u, ',');) admins.insert(u);
    }
  }
  std::set<std::string> locked;
  for (auto& l : lines("/etc/shadow")) {
    auto c = l.find(':');
    // An account whose shadow password field starts with '!' is counted as disabled.
    if (c != std::string::npos && l.compare(c + 1, 1, "!") == 0) locked.insert(l.substr(0, c));
  }
  std::ifstream lastlog(path("/var/log/lastlog"), std::ios::binary);
  std::vector<std::vector<std::string>> rows;
  for (auto& l : passwd) {
    // Stops once kMaxUsers accounts are accepted. Lines skipped by the filters below do not count.
    if (rows.size() >= kMaxUsers) break;
    std::vector<std::string> f;
    std::istringstream in(l);
    for (std::string x; std::getline(in, x, ':');) f.push_back(x);
    if (f.size() < 5) continue;
    long uid = std::strtol(f[2].c_str(), nullptr, 10);
    // Only uids 1000 to 59999 are treated as normal accounts. System and reserved ranges are
    // skipped.
    if (uid < 1000 || uid > 59999) continue;
    int32_t last = 0;
    if (lastlog) {
      // Clears a failbit left by an earlier short read, so the seek and read for this uid can
      // still succeed.
      lastlog.clear();
      // Accounts past the end of the file, or with a short record, read as 0.
      lastlog.seekg(static_cast<std::streamoff>(uid) * kLastlogRecord);
      if (!lastlog.read(reinterpret_cast<char*>(&last), sizeof last)) last = 0;
    }
    // An account is admin when it is listed in the sudo group, or when its primary gid is that
    // group's gid.
    const bool admin = admins.count(f[0]) || (!sudoGid.empty() && f[3] == sudoGid);
    // The full name is the comment field up to its first comma. A time of zero or less is written
    // as 0.
    rows.push_back({value(f[0]), value(f[4].substr(0, f[4].find(','))), admin ? "1" : "0",
                    locked.count(f[0]) ? "1" : "0", std::to_string(last > 0 ? last : 0)});
  }
  return join(rows, limit, text) ? 0 : kOverflow;
}

// Paragraphs separated by blank lines each describe one package. Continuation lines (leading blank
// or tab) are skipped.
std::shared_ptr<const systemSource::pkgMap> systemSource::readPackages() const {
  auto pkgs = std::make_shared<pkgMap>();
  pkg p;
  bool installed = false;
  auto flush = [&] {
    // Keyed "name:arch" when an architecture is given, otherwise by name. Only installed, named
    // packages are stored; a later duplicate key replaces an earlier one.
    if (installed && !p.name.empty()) (*pkgs)[p.arch.empty() ? p.name : p.name + ":" + p.arch] = p;
    p = {};
    installed = false;
  };
  std::ifstream in(path("/var/lib/dpkg/status"));
  for (std::string l; std::getline(in, l);) {
    if (l.empty()) {
      flush();
      continue;
    }
    if (l[0] == ' ' || l[0] == '\t') continue;
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string_view k(l.data(), colon);
    std::string v = trim(std::string_view(l).substr(colon + 1));
    // Status must end in " installed", so "install ok installed" counts while "deinstall ok
    // config-files" does not. The maintainer loses its e-mail part from '<' on.
    if (k == "Package") p.name = v;
    else if (k == "Version") p.version = v;
    else if (k == "Architecture") p.arch = v;
    else if (k == "Maintainer") p.maintainer = trim(v.substr(0, v.find('<')));
    else if (k == "Status") installed = v.ends_with(" installed");
  }
  // Stores the last paragraph even when the file has no blank line at its end.
  flush();
  return pkgs;
}

// Concurrent callers may read the file at the same time. Whichever read finishes last becomes the
// cache, and each caller gets its own read.
std::shared_ptr<const systemSource::pkgMap> systemSource::packages(bool fresh) {
  {
    std::lock_guard g(pkgMu_);
    // The lock is dropped before reading so that other sources of map readers never wait on the
    // file.
    if (pkgs_ && !fresh) return pkgs_;
  }
  // Any caller asking for a fresh read, or finding no cache, reads the file.
  auto read = readPackages();
  std::lock_guard g(pkgMu_);
  pkgs_ = read;
  return read;
}

// Answers a fixed set of paths: the machine GUID, an empty CurrentVersion key, the uninstall list
// and its subkeys. Any other path is treated as unopenable.
std::optional<regKey> systemSource::OpenKey(regRoot root, regView view, std::string_view p) {
  constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  // The 32-bit view and the current user are never opened, so the collection sees only the 64-bit
  // uninstall list.
  if (root != regRoot::LocalMachine || view != regView::Bits64) return std::nullopt;
  regKey k;
  // A missing or empty machine-id still opens the key, but without MachineGuid.
  if (p == "SOFTWARE\\Microsoft\\Cryptography") {
    if (auto id = trim(read("/etc/machine-id")); !id.empty()) k.strings["MachineGuid"] = id;
    return k;
  }
  // Opens the key with no values.
  if (p == "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion") return k;
  if (p == kUninstall) {
    // Listing subkeys re-reads dpkg's status file, so packages installed or removed since the last
    // collection show up.
    const auto pkgs = packages(true);
    for (auto& [key, _] : *pkgs) k.subkeys.push_back(key);
    return k;
  }
  // Requires a backslash and at least one character after the uninstall path.
  if (p.starts_with(kUninstall) && p.size() > kUninstall.size() + 1 && p[kUninstall.size()] == '\\') {
    // Subkeys are looked up in the map the preceding listing read, so names from that listing are
    // found.
    const auto pkgs = packages(false);
    auto it = pkgs->find(std::string(p.substr(kUninstall.size() + 1)));
    if (it == pkgs->end()) return std::nullopt;
    const auto& pk = it->second;
    k.strings["DisplayName"] = value(pk.name);
    k.strings["DisplayVersion"] = value(pk.version);
    k.strings["Publisher"] = value(pk.maintainer);
    // Installed: when dpkg last wrote the package's file list, as yyyymmdd.
    struct stat st{};
    // The "name:arch.list" file is tried first, then "name.list". When neither exists, InstallDate
    // is left out.
    if (::stat(path(fmt::format("/var/lib/dpkg/info/{}:{}.list", pk.name, pk.arch)).c_str(), &st) == 0 ||
        ::stat(path(fmt::format("/var/lib/dpkg/info/{}.list", pk.name)).c_str(), &st) == 0) {
      auto c = base::Time::FromUnix(st.st_mtim.tv_sec).ToCivil();
      k.strings["InstallDate"] = fmt::format("{:04d}{:02d}{:02d}", c.year, c.month, c.day);
    }
    return k;
  }
  return std::nullopt;
}

}  // namespace

// Each call makes a separate source with its own package cache.
std::shared_ptr<invSource> SystemInventory(std::string root, std::function<std::string()> consoleUser) {
  return std::make_shared<systemSource>(std::move(root), std::move(consoleUser));
}

}  // namespace winplat
