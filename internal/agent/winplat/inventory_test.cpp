/*
 * Exercises the inventory collection against canned answers and against this machine's Linux
 * provider. cannedSource returns fixed WMI texts by query, fixed account and wireless results, and
 * registry keys by root, view and path; windowsPC fills it with a typical machine that has
 * deliberate gaps. Helper tests cover the text parsers and WMI error text. Two blocking sources
 * hold Users on a mutex and condition variable to check how Inventory behaves when stopped and how
 * concurrent callers share one collection. The last test copies a fixture tree, sets its file
 * times and checks each field the Linux provider yields, including a second collection after the
 * package list changes.
 */
#include "internal/agent/winplat/inventory.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/channels/inventory.h"

namespace winplat {
namespace {

namespace fs = std::filesystem;

// Fields joined by 0x1F, with nothing before the first field or after the last.
std::string row(std::initializer_list<std::string_view> fields) {
  std::string s;
  bool first = true;
  for (auto f : fields) {
    if (!first) s += kFieldSep;
    first = false;
    s += f;
  }
  return s;
}
// Comparing the row's address with begin() places 0x1E between rows only.
std::string rows(std::initializer_list<std::string> rs) {
  std::string s;
  for (auto& r : rs) {
    // Comparing addresses is enough because the range loop binds r to the list's own elements.
    if (&r != rs.begin()) s += kRowSep;
    s += r;
  }
  return s;
}

// Answers set by the test; a query it does not know fails as an invalid namespace does.
class cannedSource : public invSource {
 public:
  // The namespace is ignored. An unknown query returns the invalid-namespace code, which the tests
  // expect as "wmi 0x8004100e".
  int WMIQuery(std::string_view, std::string_view query, std::string_view, size_t, std::string& text) override {
    auto it = wmi.find(std::string(query));
    if (it == wmi.end()) return static_cast<int>(0x8004100Eu);
    text = it->second;
    return 0;
  }
  int Users(size_t, std::string& text) override {
    text = users;
    return usersCode;
  }
  int WiFi(std::string& text) override {
    text = wifi;
    return wifiCode;
  }
  std::optional<regKey> OpenKey(regRoot root, regView view, std::string_view path) override {
    auto it = keys.find({root, view, std::string(path)});
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  // A fixed host name. The first test expects the machine id to be "host:" plus this name in lower
  // case, because no MachineGuid key is given.
  std::string Hostname() override { return "WERKPLEK-07"; }

  std::map<std::string, std::string> wmi;
  std::string users;
  int usersCode = 0;
  std::string wifi;
  // Defaults to 1, the no-wireless-service result, so the WiFi text stays empty unless a test sets
  // a code of 0.
  int wifiCode = 1;
  // Keys are matched on root, view and exact path together.
  std::map<std::tuple<regRoot, regView, std::string>, regKey> keys;
};

constexpr std::string_view kOS =
    "SELECT Caption,Version,BuildNumber,OSArchitecture,InstallDate,LastBootUpTime FROM Win32_OperatingSystem";
constexpr std::string_view kCPU = "SELECT Name,NumberOfCores,NumberOfLogicalProcessors FROM Win32_Processor";
constexpr std::string_view kAV = "SELECT displayName,productState FROM AntiVirusProduct";
constexpr std::string_view kQFE = "SELECT HotFixID,InstalledOn FROM Win32_QuickFixEngineering";
constexpr std::string_view kBitLocker = "SELECT DriveLetter,ProtectionStatus FROM Win32_EncryptableVolume";
constexpr std::string_view kVolumes =
    "SELECT DeviceID,VolumeName,FileSystem,Size,FreeSpace FROM Win32_LogicalDisk WHERE DriveType=3";
constexpr std::string_view kNet =
    "SELECT Description,MACAddress,IPAddress,DefaultIPGateway,DNSServerSearchOrder FROM "
    "Win32_NetworkAdapterConfiguration WHERE IPEnabled=TRUE";
constexpr std::string_view kCV = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Computer, BIOS, GPU, disk and firewall queries are left out on purpose, so their errors can be
// checked. The uninstall subkeys b, c and d are expected to be filtered out, leaving a plus the
// 32-bit x.
cannedSource windowsPC() {
  cannedSource s;
  s.wmi[std::string(kOS)] = row({"Microsoft Windows 11 Pro", "10.0.22631", "22631", "64-bit",
                                 "20240131083000.000000+060", "20260101000000.000000-300"});
  // Two processor rows: the test expects their cores and threads summed (16 and 32) and the name
  // taken from the first row.
  s.wmi[std::string(kCPU)] = rows({row({"Xeon A", "8", "16"}), row({"Xeon B", "8", "16"})});
  // The test expects the first product both enabled and up to date, and the second disabled but up
  // to date.
  s.wmi[std::string(kAV)] = rows({row({"Defender", "266240"}), row({"Oud", "393472"})});
  // A month of 13 cannot be read, so the second update keeps its id with an empty date.
  s.wmi[std::string(kQFE)] = rows({row({"KB5034441", "3/7/2024"}), row({"KB1", "13/1/2024"})});
  // The lower-case "c:" is expected to match volume C:. States 1 and 0 give "aan" and "uit"; state
  // 2 gives an empty text.
  s.wmi[std::string(kBitLocker)] = rows({row({"c:", "1"}), row({"D:", "0"}), row({"E:", "2"})});
  // The F: row has too few fields and is expected to be dropped, leaving three volumes.
  s.wmi[std::string(kVolumes)] = rows({row({"C:", "Windows", "NTFS", "100", "40"}), row({"D:", "", "NTFS", "50", "5"}),
                                       row({"E:", "", "FAT32", "9", "1"}), row({"F:", "kapot"})});
  // The address list ends in a blank item, which is expected to vanish. The IPv4 and IPv6
  // addresses are expected to be split into their own lists.
  s.wmi[std::string(kNet)] = row({"Intel Ethernet", "AA:BB:CC:DD:EE:FF",
                                  "192.168.1.5\x1d" "fe80::1\x1d ", "192.168.1.1", "192.168.1.1\x1d" "8.8.8.8"});
  // Last logon in seconds becomes an RFC 3339 time. A value of 0 becomes an empty text.
  s.users = rows({row({"anna", "Anna de Vries", "1", "0", "1767225600"}), row({"gast", "", "0", "1", "0"})});
  // The expected build joins the OS row's build number with UBR: "22631.4460".
  s.keys[{regRoot::LocalMachine, regView::Bits64, std::string(kCV)}] = {.strings = {{"DisplayVersion", "23H2"}},
                                                                        .numbers = {{"UBR", 4460}}};
  // The 64-bit uninstall list names four subkeys, defined just below.
  regKey un{.subkeys = {"a", "b", "c", "d"}};
  s.keys[{regRoot::LocalMachine, regView::Bits64, std::string(kUninstall)}] = un;
  auto sub = [&](regView v, std::string name, regKey k) {
    s.keys[{regRoot::LocalMachine, v, std::string(kUninstall) + "\\" + name}] = std::move(k);
  };
  sub(regView::Bits64, "a", {.strings = {{"DisplayName", "7-Zip"}, {"DisplayVersion", "23.01"}, {"Publisher", "Igor"}}});
  sub(regView::Bits64, "b", {.strings = {{"DisplayName", "Driver"}}, .numbers = {{"SystemComponent", 1}}});
  sub(regView::Bits64, "c", {.strings = {{"DisplayName", "Update"}, {"ParentKeyName", "Office"}}});
  sub(regView::Bits64, "d", {.strings = {{"DisplayName", ""}}});
  // A second list under the 32-bit view, to check that both views are read and merged.
  s.keys[{regRoot::LocalMachine, regView::Bits32, std::string(kUninstall)}] = {.subkeys = {"x"}};
  sub(regView::Bits32, "x", {.strings = {{"DisplayName", "Notepad++"}, {"InstallDate", "20240102"}}});
  return s;
}

TEST(Inventory, CollectsTheCannedAnswers) {
  auto src = windowsPC();
  // The boot time carries offset -300, so it lies five hours later in UTC, one hour before "now";
  // hence an uptime of 3600.
  auto inv = collect(src, base::Time::FromCivil(2026, 1, 1, 6, 0, 0));
  EXPECT_EQ(inv.OS.Name, "Windows 11 Pro");
  EXPECT_EQ(inv.OS.Version, "23H2");
  // Build number and UBR, joined by a dot.
  EXPECT_EQ(inv.OS.Build, "22631.4460");
  EXPECT_EQ(inv.OS.InstallDate, "2024-01-31T07:30:00Z");
  EXPECT_EQ(inv.OS.LastBoot, "2026-01-01T05:00:00Z");
  // The one-hour uptime traced in the comment above the collect call.
  EXPECT_EQ(inv.Health.UptimeSec, 3600u);
  // Cores 8+8 and threads 16+16 from the two processor rows.
  EXPECT_EQ(inv.Computer.Cores, 16);
  EXPECT_EQ(inv.Computer.Threads, 32);
  EXPECT_EQ(inv.Computer.CPU, "Xeon A");
  ASSERT_TRUE(inv.Security.AV);
  EXPECT_EQ(*inv.Security.AV, (std::vector<protocol::InvAV>{{"Defender", true, true}, {"Oud", false, true}}));
  EXPECT_EQ(*inv.Security.Updates,
            (std::vector<protocol::InvUpdate>{{"KB5034441", "2024-03-07"}, {"KB1", ""}}));
  ASSERT_TRUE(inv.Volumes);
  ASSERT_EQ(inv.Volumes->size(), 3u);
  // The BitLocker states map by drive letter, ignoring case: "c:" reached C:.
  EXPECT_EQ((*inv.Volumes)[0].BitLocker, "aan");
  EXPECT_EQ((*inv.Volumes)[1].BitLocker, "uit");
  EXPECT_EQ((*inv.Volumes)[2].BitLocker, "");
  ASSERT_EQ(inv.Adapters->size(), 1u);
  const auto& n = inv.Adapters->front();
  EXPECT_EQ(*n.IPv4, std::vector<std::string>{"192.168.1.5"});
  EXPECT_EQ(*n.IPv6, std::vector<std::string>{"fe80::1"});
  EXPECT_EQ(*n.DNS, (std::vector<std::string>{"192.168.1.1", "8.8.8.8"}));
  ASSERT_EQ(inv.Users->size(), 2u);
  EXPECT_EQ((*inv.Users)[0], (protocol::InvUser{"anna", "Anna de Vries", true, false, "2026-01-01T00:00:00Z"}));
  EXPECT_EQ((*inv.Users)[1], (protocol::InvUser{"gast", "", false, true, ""}));
  // Only 7-Zip and the 32-bit Notepad++ remain. The system component, the update with a parent key
  // and the entry without a name are dropped.
  EXPECT_EQ(*inv.Software, (std::vector<protocol::InvApp>{{"7-Zip", "23.01", "Igor", ""}, {"Notepad++", "", "", "20240102"}}));
  EXPECT_EQ(inv.Health.Battery, -1);
  EXPECT_EQ(inv.WiFi, "");
  // No machine GUID: the host name stands in, and the error says so. The computer, BIOS, GPU and disk
  // classes are missing here, each named once (the older disk class for the disks).
  EXPECT_EQ(inv.MachineID, agent::MachineID("host:werkplek-07"));
  // Each missing area appears once in the error list, prefixed with its area name.
  for (auto want : {"machine: geen MachineGuid", "computer: wmi 0x8004100e", "bios: wmi 0x8004100e",
                    "gpu: wmi 0x8004100e", "schijven: wmi 0x8004100e", "firewall: wmi 0x8004100e"})
    EXPECT_NE(std::find(inv.Errors->begin(), inv.Errors->end(), want), inv.Errors->end()) << want;
  EXPECT_EQ(std::count_if(inv.Errors->begin(), inv.Errors->end(), [](auto& e) { return e.starts_with("bitlocker"); }), 0);
}

TEST(Inventory, AreasThatFail) {
  auto src = windowsPC();
  // Without the encryption query, every volume's BitLocker state is expected to be empty, with a
  // single error about admin rights.
  src.wmi.erase(std::string(kBitLocker));
  // Without CurrentVersion there is neither DisplayVersion nor UBR, so Build falls back to the
  // bare build number.
  src.keys.erase({regRoot::LocalMachine, regView::Bits64, std::string(kCV)});
  src.keys[{regRoot::LocalMachine, regView::Bits64, "SOFTWARE\\Microsoft\\Cryptography"}] = {
      .strings = {{"MachineGuid", "ABCD-1234"}}};
  // The caption stays "Microsoft" unchanged. The install time has no offset, and the boot time
  // cannot be read.
  src.wmi[std::string(kOS)] = row({"Microsoft", "10.0", "22631", "64-bit", "20240131083000.000000", "kapot"});
  src.usersCode = 2221;
  // Blank wireless names are expected to be dropped and the rest joined with ", ".
  src.wifi = "Thuis\x1d \x1dKantoor";
  src.wifiCode = 0;
  auto inv = collect(src, base::Time::FromCivil(2026, 1, 1));
  // MachineGuid is expected to be lower-cased in the machine id.
  EXPECT_EQ(inv.MachineID, agent::MachineID("abcd-1234"));
  EXPECT_EQ(inv.OS.Name, "Microsoft");
  EXPECT_EQ(inv.OS.Build, "22631");
  // A time without an offset is taken as UTC.
  EXPECT_EQ(inv.OS.InstallDate, "2024-01-31T08:30:00Z");  // no offset: UTC
  EXPECT_EQ(inv.OS.LastBoot, "");
  EXPECT_EQ(inv.Health.UptimeSec, 0u);
  // The blank middle item was dropped.
  EXPECT_EQ(inv.WiFi, "Thuis, Kantoor");
  for (auto& v : *inv.Volumes) EXPECT_EQ(v.BitLocker, "");
  EXPECT_NE(std::find(inv.Errors->begin(), inv.Errors->end(), "bitlocker: niet te lezen (beheerdersrechten nodig)"),
            inv.Errors->end());
  EXPECT_NE(std::find(inv.Errors->begin(), inv.Errors->end(), "gebruikers: code 2221"), inv.Errors->end());
  EXPECT_FALSE(inv.Users);
}

// wmiTime subtracts the signed minutes offset: +060 moves 08:30 back to 07:30, and -300 moves it
// on to 13:30. An offset that crosses midnight changes the date as well.
TEST(Inventory, TextForms) {
  struct {
    // Input text and the expected result; an empty result means the input is rejected.
    std::string in, want;
  } times[] = {
      {"20240131083000.000000+060", "2024-01-31T07:30:00Z"},
      {"20240131083000.000000-300", "2024-01-31T13:30:00Z"},
      {"20240131083000.000000", "2024-01-31T08:30:00Z"},
      {"20240101003000.000000+060", "2023-12-31T23:30:00Z"},
      {"2024013108300.000000+060", ""},  // the 14th character is not a digit
      {"20240230083000.000000+000", ""},
      {"2024013108300", ""},
      {"", ""},
  };
  // The input text is printed alongside any failure so the failing case is identifiable.
  for (auto& t : times) EXPECT_EQ(wmiTime(t.in), t.want) << t.in;
  struct {
    std::string in, want;
  } dates[] = {{"3/7/2024", "2024-03-07"}, {" 12/31/2023 ", "2023-12-31"}, {"2/29/2023", ""},
               {"13/1/2024", ""},          {"2024-03-07", ""},             {"3/7/24", ""}};
  // usDate needs month/day/year with a four-digit year and a real date. A non-leap February 29 and
  // month 13 are rejected.
  for (auto& d : dates) EXPECT_EQ(usDate(d.in), d.want) << d.in;
  EXPECT_TRUE(splitRows("").empty());
  // Two row separators in a row make one row holding one empty field.
  EXPECT_EQ(splitRows("a\x1f" "b\x1e\x1e" "c"), (invRows{{"a", "b"}, {""}, {"c"}}));
  EXPECT_EQ(atoi(" -12 "), -12);
  EXPECT_EQ(atoi("12x"), 0);
  // The full unsigned 64-bit range parses.
  EXPECT_EQ(atou("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(atou("-1"), 0u);
}

// A failing code is formatted as 32-bit hex after "wmi ".
TEST(Inventory, WMIFailureCode) {
  cannedSource s;
  auto r = wmi(s, "ROOT\\X", "SELECT A FROM B", "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "wmi 0x8004100e");
  // A source whose every query reports overflow.
  struct overflow : cannedSource {
    int WMIQuery(std::string_view, std::string_view, std::string_view, size_t, std::string&) override { return kOverflow; }
  } o;
  // kOverflow, -2, shows as its 32-bit unsigned form.
  EXPECT_EQ(wmi(o, "ROOT\\X", "SELECT A FROM B", "A").error().Text(), "wmi 0xfffffffe");
}

// Users blocks until released. A second thread requests a stop after 50 ms, and Inventory must
// return its error while the collection is still blocked.
TEST(Inventory, AStoppedCollectionReturnsAtOnce) {
  struct slow : cannedSource {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::atomic<bool> finished{false};
    int Users(size_t, std::string&) override {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return go; });
      finished = true;
      return 0;
    }
  };
  // The collection thread holds the shared pointer too, so the source outlives Inventory's early
  // return.
  auto src = std::make_shared<slow>();
  std::stop_source stop;
  // The stop comes from another thread while Inventory waits.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // Returns once the stop is requested, without waiting for Users.
  auto r = Inventory(stop.get_token(), src);
  stopper.join();
  ASSERT_FALSE(r);
  // Users is still blocked, so the collection has not finished.
  EXPECT_FALSE(src->finished);  // still collecting
  {
    std::lock_guard g(src->mu);
    src->go = true;
  }
  src->cv.notify_all();
  // Polls for up to 5 s for the released collection to finish on its own thread.
  for (int i = 0; i < 500 && !src->finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(src->finished);
}

// A collection that does not end keeps one thread, not one more per caller: later callers wait for the
// one under way and share its record; once it has ended, the next call collects anew.
TEST(Inventory, OneCollectionAtATimePerSource) {
  // Counts Users calls, one per collection started, and blocks each call until go is set.
  struct held : cannedSource {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    int calls = 0;
    int Users(size_t, std::string&) override {
      std::unique_lock lk(mu);
      ++calls;
      cv.wait(lk, [&] { return go; });
      return 0;
    }
    int callsNow() {
      std::lock_guard g(mu);
      return calls;
    }
  };
  auto src = std::make_shared<held>();
  base::FakeClock clock;
  std::stop_source never;
  std::vector<std::thread> waiting;
  std::atomic<int> got{0};
  // Two callers with stop tokens that are never triggered, both waiting for the same collection.
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back([&] {
      if (Inventory(never.get_token(), src, clock)) ++got;
    });
  }
  // Both callers wait for the one collection, which is under way.
  auto sharing = [&] { return testing::InventoryWaiting(*src) == 2 && src->callsNow() == 1; };
  // Polls for up to 30 s until both callers wait and exactly one collection has reached Users.
  for (int i = 0; i < 30000 && !sharing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(sharing());
  // A caller whose token is already stopped fails at once. It neither joins the waiting count nor
  // starts a collection.
  for (int i = 0; i < 3; ++i) {
    std::stop_source gaveUp;
    gaveUp.request_stop();
    EXPECT_FALSE(Inventory(gaveUp.get_token(), src, clock));
  }
  // The three stopped callers left the waiter count at the two threads.
  EXPECT_EQ(testing::InventoryWaiting(*src), 2) << "the collection under way is still the one";
  EXPECT_EQ(src->callsNow(), 1);
  {
    std::lock_guard g(src->mu);
    src->go = true;
  }
  src->cv.notify_all();
  // Releasing Users lets the one collection end, and both waiting callers get its record.
  for (auto& t : waiting) t.join();
  EXPECT_EQ(got, 2);
  EXPECT_EQ(src->callsNow(), 1);
  // The next call collects again. go is still true, so Users returns at once and the call count
  // rises to 2.
  EXPECT_TRUE(Inventory(never.get_token(), src, clock));
  EXPECT_EQ(src->callsNow(), 2);
}

// The system answers, from a copy of the fixture tree (with the file times that git does not keep).
TEST(SystemInventory, AnswersFromTheFilesOfTheSystem) {
  // A folder named after the process id, so concurrent test runs do not collide. It is cleared
  // first in case a previous run left one behind.
  fs::path root = fs::temp_directory_path() / ("inventory-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // copy_symlinks keeps the by-label links as links, so the volume label lookup can read their
  // targets.
  fs::copy(BM_INVENTORY_FIXTURE, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Sets both the access and the modification time, which the provider reads as install times.
  auto setTime = [&](const char* rel, int64_t t) {
    struct utimbuf u{t, t};
    ASSERT_EQ(::utime((root / rel).c_str(), &u), 0) << rel;
  };
  setTime("var/lib/dpkg/info/bash.list", 1741089600);  // 2025-03-04
  setTime("var/lib/dpkg/info/libc6:amd64.list", 1741089600);
  setTime("var/log/installer", 1717236000);            // 2024-06-01T10:00:00Z

  std::stop_source never;
  // The clock stands 7200 s after the fixture's boot time, so the uptime is 7200.
  base::FakeClock clock(base::Time::FromUnix(1767225600 + 7200));
  // One source for every collection, as the service keeps it.
  auto src = SystemInventory(root.string(), [] { return std::string("anna"); });
  // The console user callback supplies the logged-on user.
  auto r = Inventory(never.get_token(), src, clock);
  ASSERT_TRUE(r) << r.error().Text();
  auto& inv = *r;
  // Read from the fixture's machine-id.
  EXPECT_EQ(inv.MachineID, agent::MachineID("0123456789abcdef0123456789abcdef"));
  // Caption from PRETTY_NAME, version from VERSION_ID, kernel release as the build, install time
  // from the installer folder's modification time.
  EXPECT_EQ(inv.OS, (protocol::InvOS{"Debian GNU/Linux 12 (bookworm)", "12", "6.1.0-18-amd64", "x86_64",
                                     "2024-06-01T10:00:00Z", "2026-01-01T00:00:00Z"}));
  EXPECT_EQ(inv.Health.UptimeSec, 7200u);
  const auto& c = inv.Computer;
  EXPECT_EQ(c.Name, "werkplek-07");
  EXPECT_EQ(c.Domain, "kantoor.example");
  EXPECT_EQ(c.Manufacturer, "Dell Inc.");
  EXPECT_EQ(c.Model, "OptiPlex 7090");
  EXPECT_EQ(c.Serial, "5CD1234XYZ");
  EXPECT_EQ(c.BIOS, "2.14.0");
  EXPECT_EQ(c.CPU, "Intel(R) Xeon(R) Gold 5218 CPU @ 2.30GHz");
  // Two cores from "cpu cores" and four threads, one per processor block.
  EXPECT_EQ(c.Cores, 2);
  EXPECT_EQ(c.Threads, 4);
  // MemTotal in kB, times 1024.
  EXPECT_EQ(c.RAM, 16318000ull * 1024);
  // The console user becomes the logged-on list.
  EXPECT_EQ(inv.LoggedOn, std::optional(std::vector<std::string>{"anna"}));
  EXPECT_EQ(*c.GPUs, std::vector<std::string>{"Intel Corporation CometLake-S GT2 [UHD Graphics 630]"});
  // Rotational 1 is expected as HDD and 0 as SSD.
  EXPECT_EQ(*inv.Disks, (std::vector<protocol::InvDisk>{{"WDC WD40EFRX", 7814037168ull * 512, "HDD"},
                                                        {"Samsung SSD 870", 1953525168ull * 512, "SSD"}}));
  ASSERT_EQ(inv.Volumes->size(), 2u);
  EXPECT_EQ((*inv.Volumes)[0].Mount, "/");
  // A label decoded from the escaped by-label name.
  EXPECT_EQ((*inv.Volumes)[0].Label, "Systeem schijf");
  EXPECT_EQ((*inv.Volumes)[0].FS, "ext4");
  EXPECT_GT((*inv.Volumes)[0].Size, 0u);
  EXPECT_EQ((*inv.Volumes)[1].Mount, "/home");
  EXPECT_EQ((*inv.Volumes)[1].Label, "");
  // The disabled account has a locked shadow entry and no last-logon record, so its time is empty.
  EXPECT_EQ(*inv.Users, (std::vector<protocol::InvUser>{{"anna", "Anna de Vries", true, false, "2025-12-29T09:20:00Z"},
                                                        {"piet", "Piet", false, true, ""}}));
  // Install dates come from the .list files' times set above, in yyyymmdd form.
  EXPECT_EQ(*inv.Software, (std::vector<protocol::InvApp>{
                               {"bash", "5.2.15-2+b2", "Matthias Klose", "20250304"},
                               {"libc6", "2.36-9+deb12u4", "GNU Libc Maintainers", "20250304"}}));
  // Charge from the capacity file; a discharging status gives OnAC false.
  EXPECT_EQ(inv.Health.Battery, 87);
  EXPECT_FALSE(inv.Health.OnAC);
  // Classes answered by none() give empty lists, not errors.
  EXPECT_EQ(*inv.Security.AV, std::vector<protocol::InvAV>{});
  EXPECT_EQ(*inv.Security.Firewall, std::vector<protocol::InvFirewall>{});
  EXPECT_EQ(*inv.Security.Updates, std::vector<protocol::InvUpdate>{});
  EXPECT_EQ(*inv.Errors, std::vector<std::string>{});
  EXPECT_EQ(inv.WiFi, "");
  // The adapters are this machine's own: each IPv4 address of an interface that is up is reported
  // under that interface as IPv4, also beside IPv6 addresses of the same interface.
  ASSERT_TRUE(inv.Adapters);
  // The adapters ignore the fixture root, since they come from getifaddrs, so they are checked
  // against the live interface list.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    auto n = std::find_if(inv.Adapters->begin(), inv.Adapters->end(), [&](auto& x) { return x.Name == a->ifa_name; });
    ASSERT_NE(n, inv.Adapters->end()) << a->ifa_name;
    EXPECT_THAT(*n->IPv4, ::testing::Contains(std::string(buf))) << a->ifa_name;
    // Every IPv6 entry must be one address with no blank in it.
    for (auto& v6 : *n->IPv6) EXPECT_EQ(v6.find(' '), std::string::npos) << v6;
  }
  ::freeifaddrs(list);

  // Software installed and removed since is what the next collection reports.
  {
    // The fixture's status file is edited so the second collection must read it again.
    std::ifstream in(root / "var/lib/dpkg/status");
    std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string bash = "Package: bash\nStatus: install ok installed";
    ASSERT_NE(status.find(bash), std::string::npos);
    // The new status no longer ends in " installed", so bash must disappear from the list.
    status.replace(status.find(bash), bash.size(), "Package: bash\nStatus: deinstall ok config-files");
    // A new paragraph, preceded by a blank line. The maintainer is expected without its e-mail
    // part.
    status += "\nPackage: zsh\nStatus: install ok installed\nArchitecture: amd64\nVersion: 5.9-4+b3\n"
              "Maintainer: Axel Beckert <abe@debian.org>\n";
    std::ofstream(root / "var/lib/dpkg/status", std::ios::trunc) << status;
  }
  // The same source is reused: listing the uninstall key re-reads the status file despite the
  // cache.
  auto again = Inventory(never.get_token(), src, clock);
  ASSERT_TRUE(again) << again.error().Text();
  // zsh has no .list file, so its install date is empty.
  EXPECT_EQ(*again->Software, (std::vector<protocol::InvApp>{{"libc6", "2.36-9+deb12u4", "GNU Libc Maintainers", "20250304"},
                                                             {"zsh", "5.9-4+b3", "Axel Beckert", ""}}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace winplat
