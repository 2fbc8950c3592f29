/*
 * Tests the inventory limits, the MAC and IPv4 rules, the derivation of the health summary and the
 * compress-and-split transfer. Most tests build a known-good value, apply one edit per table case
 * and compare the first error text, which depends on the order in which Validate checks fields.
 * The transfer tests join the chunks, inflate them with Gunzip and compare the result with ToJSON
 * of the input. The size tests call encodeInventoryJSON and splitInventory directly, so the JSON
 * cap, the compressed cap and the chunk arithmetic can be reached with chosen byte counts.
 */
#include "internal/protocol/inventory.h"

#include <zlib.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace protocol {
namespace {

// A small inventory that keeps every limit, with one entry in each list.
Inventory ValidInventory() {
  Inventory inv;
  // Forty-three characters from the accepted alphabet, the only length validMachineID allows.
  inv.MachineID = std::string(43, 'A');
  inv.OS = {"Windows 11 Pro", "10.0.22631", "22631", "64-bit", "2024-03-01", "2026-12-13T08:00:00Z"};
  inv.Computer.Name = "KANTOOR-PC";
  inv.Computer.Manufacturer = "Fabrikant";
  inv.Computer.Cores = 8;
  inv.Computer.Threads = 16;
  inv.Computer.RAM = 17179869184;
  inv.Computer.GPUs = std::vector<std::string>{"Grafische kaart"};
  inv.Disks = std::vector<InvDisk>{{"Schijf", 512110190592, "SSD"}};
  // Free below size and BitLocker "aan" keep the volume rules.
  inv.Volumes = std::vector<InvVolume>{{"C:", "Systeem", "NTFS", 511000000000, 200000000000, "aan"}};
  inv.Users = std::vector<InvUser>{{"jan", "Jan de Vries", true, false, "2026-12-12"}};
  inv.LoggedOn = std::vector<std::string>{"KANTOOR-PC\\jan"};
  // The hyphenated upper-case MAC passes Validate, which only checks that it is printable;
  // HealthFromInventory turns it into canonical form.
  inv.Adapters = std::vector<InvNet>{{"Ethernet", "00-1A-2B-3C-4D-5E", std::vector<std::string>{"192.168.1.20"},
                                      std::vector<std::string>{"fe80::1"}, std::vector<std::string>{"192.168.1.1"},
                                      std::vector<std::string>{"192.168.1.1"}}};
  inv.WiFi = "Thuisnetwerk";
  inv.Security.AV = std::vector<InvAV>{{"Virusscanner", true, true}};
  inv.Security.Firewall = std::vector<InvFirewall>{{"Domain", true}};
  inv.Security.Updates = std::vector<InvUpdate>{{"KB5034441", "2026-11-12"}};
  inv.Health = {3600, 80, true, 12};
  inv.Software = std::vector<InvApp>{{"Kantoorpakket", "16.0", "Uitgever", "2025-01-02"}};
  // Present but empty, so it is written as [] rather than null.
  inv.Errors = std::vector<std::string>{};
  return inv;
}

std::vector<std::string> Texts(size_t n, const std::string& s) { return std::vector<std::string>(n, s); }

TEST(InventoryTest, ValidateChecksEachLimit) {
  using Edit = std::function<void(Inventory&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* want;  // "" for no error
  };
  // An empty want means Validate must succeed; otherwise its first error text must match exactly.
  // Boundary pairs such as cores 4096 against threads 8193, and battery -1 and 100 against -2 and
  // 101, pin the inclusive limits. "first failure counts" breaks two fields and expects only the
  // one checked first.
  const Case cases[] = {
      {"valid as built", [](Inventory&) {}, ""},
      {"never-filled lists", [](Inventory& i) { i = Inventory{}; i.MachineID = std::string(43, '_'); }, ""},
      {"machine id one short", [](Inventory& i) { i.MachineID.pop_back(); }, "machine_id ongeldig"},
      {"machine id padded base64", [](Inventory& i) { i.MachineID.back() = '='; }, "machine_id ongeldig"},
      {"first failure counts", [](Inventory& i) { i.MachineID.clear(); i.Computer.Cores = -1; }, "machine_id ongeldig"},
      {"os text with a tab", [](Inventory& i) { i.OS.Build = "226\t31"; }, "ongeldige tekst in os of computer"},
      {"wifi of 257 characters", [](Inventory& i) { i.WiFi = std::string(257, 'w'); }, "ongeldige tekst in os of computer"},
      {"cpu with a bidi control", [](Inventory& i) { i.Computer.CPU = "Proc\u200Eessor"; }, "ongeldige tekst in os of computer"},
      {"cores -1", [](Inventory& i) { i.Computer.Cores = -1; }, "cores ongeldig"},
      {"cores 4096", [](Inventory& i) { i.Computer.Cores = 4096; }, ""},
      {"threads 8193", [](Inventory& i) { i.Computer.Threads = 8193; }, "cores ongeldig"},
      {"8 gpus", [](Inventory& i) { i.Computer.GPUs = Texts(8, "gpu"); }, ""},
      {"9 gpus", [](Inventory& i) { i.Computer.GPUs = Texts(9, "gpu"); }, "gpus: te veel (9)"},
      {"empty gpu", [](Inventory& i) { i.Computer.GPUs = Texts(1, ""); }, "gpus: ongeldige tekst"},
      {"33 logged on", [](Inventory& i) { i.LoggedOn = Texts(33, "jan"); }, "logged_on: te veel (33)"},
      {"error text too long", [](Inventory& i) { i.Errors = Texts(1, std::string(257, 'e')); }, "errors: ongeldige tekst"},
      {"33 disks", [](Inventory& i) { i.Disks = std::vector<InvDisk>(33); }, "te veel elementen in een lijst"},
      {"3001 programs", [](Inventory& i) { i.Software = std::vector<InvApp>(3001, {"p", "", "", ""}); },
       "te veel elementen in een lijst"},
      {"empty disk model", [](Inventory& i) { (*i.Disks)[0].Model.clear(); }, ""},
      {"disk media NVMe", [](Inventory& i) { (*i.Disks)[0].Media = "NVMe"; }, "disks: ongeldig"},
      {"empty volume mount", [](Inventory& i) { (*i.Volumes)[0].Mount.clear(); }, ""},
      {"volume free above size", [](Inventory& i) { (*i.Volumes)[0].Free = (*i.Volumes)[0].Size + 1; },
       "volumes: ongeldig"},
      {"bitlocker on", [](Inventory& i) { (*i.Volumes)[0].BitLocker = "on"; }, "volumes: ongeldig"},
      {"empty user name", [](Inventory& i) { (*i.Users)[0].Name.clear(); }, "users: ongeldig"},
      {"empty adapter name", [](Inventory& i) { (*i.Adapters)[0].Name.clear(); }, ""},
      {"adapter name with line feed", [](Inventory& i) { (*i.Adapters)[0].Name = "a\nb"; }, "adapters: ongeldig"},
      {"17 addresses", [](Inventory& i) { (*i.Adapters)[0].IPv4 = Texts(17, "10.0.0.1"); }, "adapters: te veel (17)"},
      {"empty dns entry", [](Inventory& i) { (*i.Adapters)[0].DNS = Texts(1, ""); }, "adapters: ongeldige tekst"},
      {"9 scanners", [](Inventory& i) { i.Security.AV = std::vector<InvAV>(9, {"av", true, true}); }, "security: te veel"},
      {"empty scanner name", [](Inventory& i) { (*i.Security.AV)[0].Name.clear(); }, "av: ongeldig"},
      {"firewall profile of 33", [](Inventory& i) { (*i.Security.Firewall)[0].Profile = std::string(33, 'p'); },
       "firewall: ongeldig"},
      {"empty update id", [](Inventory& i) { (*i.Security.Updates)[0].ID.clear(); }, "updates: ongeldig"},
      {"battery -1", [](Inventory& i) { i.Health.Battery = -1; }, ""},
      {"battery 100", [](Inventory& i) { i.Health.Battery = 100; }, ""},
      {"battery -2", [](Inventory& i) { i.Health.Battery = -2; }, "health: ongeldig"},
      {"battery 101", [](Inventory& i) { i.Health.Battery = 101; }, "health: ongeldig"},
      {"collect 600", [](Inventory& i) { i.Health.CollectSec = 600; }, ""},
      {"collect 601", [](Inventory& i) { i.Health.CollectSec = 601; }, "health: ongeldig"},
      {"collect -1", [](Inventory& i) { i.Health.CollectSec = -1; }, "health: ongeldig"},
      {"empty program name", [](Inventory& i) { (*i.Software)[0].Name.clear(); }, "software: ongeldig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh inventory per case keeps one case's edit from leaking into the next.
    Inventory inv = ValidInventory();
    c.edit(inv);
    auto st = inv.Validate();
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      // ASSERT_FALSE returns from the whole test when Validate unexpectedly succeeds. This keeps
      // error() from being read on a success, but the remaining cases are then skipped.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(InventoryTest, ValidMACAcceptsOnlyTheCanonicalForm) {
  struct Case {
    const char* mac;
    bool want;
  };
  // Only the lower-case colon form is accepted; multicast 01:00:5e:... passes because only all
  // zeros and broadcast are excluded. "0:1a:2b:3c:4d:5e:" has 17 characters but no separator at
  // position 2, so neither parse form applies.
  const Case cases[] = {
      {"00:1a:2b:3c:4d:5e", true},  {"01:00:5e:00:00:01", true},  {"00-1a-2b-3c-4d-5e", false},
      {"00:1A:2B:3C:4D:5E", false}, {"001a.2b3c.4d5e", false},    {"00:00:00:00:00:00", false},
      {"ff:ff:ff:ff:ff:ff", false}, {"00:1a:2b:3c:4d", false},     {"00:1a:2b:3c:4d:5e:6f:70", false},
      {"00:1a-2b:3c:4d:5e", false}, {"0:1a:2b:3c:4d:5e:", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidMAC(c.mac), c.want) << c.mac;
}

TEST(InventoryTest, HostHealthValidate) {
  using Edit = std::function<void(HostHealth&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* want;
  };
  const Case cases[] = {
      {"valid as built", [](HostHealth&) {}, ""},
      {"33 volumes", [](HostHealth& h) { h.Vols.resize(33, h.Vols[0]); }, "host_health: te veel regels"},
      {"9 scanners", [](HostHealth& h) { h.AV.resize(9, h.AV[0]); }, "host_health: te veel regels"},
      {"empty mount", [](HostHealth& h) { h.Vols[0].Mount.clear(); }, "host_health: volume ongeldig"},
      {"free above size", [](HostHealth& h) { h.Vols[0].Free = h.Vols[0].Size + 1; }, "host_health: volume ongeldig"},
      {"size 2^60", [](HostHealth& h) { h.Vols[0].Size = uint64_t{1} << 60; }, ""},
      {"size 2^60 + 1", [](HostHealth& h) { h.Vols[0].Size = (uint64_t{1} << 60) + 1; }, "host_health: volume ongeldig"},
      {"scanner name of 81", [](HostHealth& h) { h.AV[0].Name = std::string(81, 'v'); },
       "host_health: virusscanner ongeldig"},
      {"9 adapters", [](HostHealth& h) { h.Nets.resize(9, h.Nets[0]); }, "host_health: te veel netwerkkaarten"},
      {"hyphenated mac", [](HostHealth& h) { h.Nets[0].MAC = "00-1a-2b-3c-4d-5e"; }, "host_health: netwerkkaart ongeldig"},
      {"5 addresses", [](HostHealth& h) { h.Nets[0].IPv4.resize(5, "10.0.0.1"); }, "host_health: netwerkkaart ongeldig"},
      {"mapped address", [](HostHealth& h) { h.Nets[0].IPv4[0] = "::ffff:10.0.0.1"; }, "host_health: IPv4-adres ongeldig"},
      {"leading zero", [](HostHealth& h) { h.Nets[0].IPv4[0] = "10.0.0.01"; }, "host_health: IPv4-adres ongeldig"},
      {"gateway out of range", [](HostHealth& h) { h.Nets[0].GW[0] = "256.0.0.1"; }, "host_health: IPv4-adres ongeldig"},
      {"zero address", [](HostHealth& h) { h.Nets[0].GW[0] = "0.0.0.0"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline summary every case starts from: one volume with free below size, one scanner,
    // and one adapter with a canonical MAC and one address in each list.
    HostHealth h{{{"C:", 100, 50}}, {{"Virusscanner", true}}, {{"00:1a:2b:3c:4d:5e", {"10.0.0.1"}, {"10.0.0.254"}}}};
    c.edit(h);
    auto st = h.Validate();
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

// An inventory whose lists are all absent still yields a summary whose lists are written as [].
TEST(InventoryTest, HealthOfAnEmptyInventoryHasEmptyLists) {
  EXPECT_EQ(ToJSON(HealthFromInventory(Inventory{})), R"({"vols":[],"av":[],"nets":[]})");
  Inventory one;
  InvNet eth;
  eth.Name = "eth0";
  // The summary stores the canonical lower-case colon form, with empty address lists because the
  // adapter has none.
  eth.MAC = "00-1A-2B-3C-4D-5E";
  one.Adapters = std::vector<InvNet>{eth};
  EXPECT_EQ(ToJSON(HealthFromInventory(one)),
            R"({"vols":[],"av":[],"nets":[{"mac":"00:1a:2b:3c:4d:5e","ipv4":[],"gw":[]}]})");
  // The inventory itself keeps never-filled lists apart from empty ones.
  Inventory inv;
  inv.Volumes = std::vector<InvVolume>{};
  std::string json = ToJSON(inv);
  // disks was never set and stays null, while the empty volumes list is written as [].
  EXPECT_NE(json.find(R"("disks":null,"volumes":[],)"), std::string::npos) << json;
}

TEST(InventoryTest, HealthFromInventoryTrimsInsteadOfFailing) {
  Inventory inv = ValidInventory();
  inv.Adapters = std::vector<InvNet>{
      {"ethernet", "00-1A-2B-3C-4D-5E",
       std::vector<std::string>{"10.0.0.1", "fe80::1", "::ffff:10.0.0.9", "10.0.0.02", "10.0.0.2", "10.0.0.3",
                                "10.0.0.4", "10.0.0.5"},
       std::nullopt, std::vector<std::string>{"10.0.0.254"}, std::nullopt},
      {"all zero", "00:00:00:00:00:00", std::vector<std::string>{"10.0.1.1"}, {}, {}, {}},
      {"broadcast", "FF-FF-FF-FF-FF-FF", {}, {}, {}, {}},
      {"no address", "", {}, {}, {}, {}},
      {"dotted", "0200.5e10.0001", {}, {}, {}, {}},
  };
  std::string long_mount(70, 'm');
  // Only the long mount, cut to 64 'm', and C: survive; each other volume breaks the one summary
  // rule named beside it.
  inv.Volumes = std::vector<InvVolume>{
      {"D:", "", "", 100, 101, ""},                                 // free above size
      {"E:", "", "", 0, 0, ""},                                     // size 0
      {"", "", "", 100, 10, ""},                                    // no mount
      {"F:\t", "", "", 100, 10, ""},                                // not printable
      {long_mount, "", "", 100, 10, ""},                            // cut to 64 characters
      {"G:", "", "", (uint64_t{1} << 60) + 1, 1, ""},               // absurd size
      {"C:", "", "", 511000000000, 200000000000, "aan"},
  };
  // The empty name is skipped, the 90-character name is cut to 80, and the disabled scanner is
  // kept with On false.
  inv.Security.AV = std::vector<InvAV>{{"", true, true}, {std::string(90, 'v'), true, false}, {"Scanner", false, true}};

  HostHealth want{
      {{std::string(64, 'm'), 100, 10}, {"C:", 511000000000, 200000000000}},
      {{std::string(80, 'v'), true}, {"Scanner", false}},
      {{"00:1a:2b:3c:4d:5e", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, {"10.0.0.254"}},
       {"02:00:5e:10:00:01", {}, {}}},
  };
  HostHealth got = HealthFromInventory(inv);
  // Comparing JSON texts gives a readable difference when the summaries disagree.
  EXPECT_EQ(ToJSON(got), ToJSON(want));
  // The derived summary must pass its own check, the same property the fuzz target asserts for any
  // input.
  EXPECT_TRUE(got.Validate()) << got.Validate().error().Text();

  // The counts are cut at the summary's limits.
  inv.Adapters = std::vector<InvNet>(10, {"nic", "00:1a:2b:3c:4d:5e", {}, {}, {}, {}});
  inv.Volumes = std::vector<InvVolume>(40, {"C:", "", "", 10, 5, ""});
  inv.Security.AV = std::vector<InvAV>(10, {"av", true, true});
  got = HealthFromInventory(inv);
  EXPECT_EQ(got.Nets.size(), 8u);
  EXPECT_EQ(got.Vols.size(), 32u);
  EXPECT_EQ(got.AV.size(), 8u);
  EXPECT_TRUE(got.Validate());
}

// Inflates one gzip stream (windowBits 15 + 16), appending up to 64 KiB per inflate call until
// inflate stops returning Z_OK.
std::string Gunzip(const std::vector<uint8_t>& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  // Leftover input would mean bytes after the end of the first stream, which the joined chunks
  // must not contain.
  EXPECT_EQ(zs.avail_in, 0u) << "one gzip stream, nothing after it";
  inflateEnd(&zs);
  return out;
}

TEST(InventoryTest, EncodeInventoryRoundTrips) {
  Inventory inv = ValidInventory();
  // Enough distinct text that the compressed stream needs several chunks.
  std::mt19937 rng(7);
  inv.Software = std::vector<InvApp>();
  for (int i = 0; i < 1500; ++i) {
    std::string name;
    for (int j = 0; j < 120; ++j) name.push_back(static_cast<char>('a' + rng() % 26));
    inv.Software->push_back({name, "1.0", "Uitgever", "2025-01-02"});
  }
  auto parts = EncodeInventory(inv, 7);
  ASSERT_TRUE(parts) << parts.error().Text();
  ASSERT_GE(parts->size(), 2u);
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < parts->size(); ++i) {
    const auto& p = (*parts)[i];
    EXPECT_EQ(p.ID, 7);
    EXPECT_EQ(p.Part, static_cast<int64_t>(i));
    EXPECT_EQ(p.Parts, static_cast<int64_t>(parts->size()));
    // Only the last chunk may be shorter than kInventoryChunk.
    if (i + 1 < parts->size()) {
      EXPECT_EQ(p.Data.size(), kInventoryChunk);
    }
    stream.insert(stream.end(), p.Data.begin(), p.Data.end());
  }
  // Header: gzip magic, deflate, no flags (no file name), no time, best compression.
  ASSERT_GE(stream.size(), 10u);
  EXPECT_EQ(stream[0], 0x1f);
  EXPECT_EQ(stream[1], 0x8b);
  EXPECT_EQ(stream[2], 8);
  EXPECT_EQ(stream[3], 0);
  EXPECT_EQ(stream[4] | stream[5] | stream[6] | stream[7], 0);
  EXPECT_EQ(stream[8], 2);
  std::string json = Gunzip(stream);
  // The inflated text must equal ToJSON of the input, and strict decoding must rebuild an equal
  // inventory, so nothing is lost in the round trip.
  EXPECT_EQ(json, ToJSON(inv));
  Inventory back;
  ASSERT_TRUE(DecodeStrict(json, back));
  EXPECT_EQ(back, inv);
}

TEST(InventoryTest, EncodeInventoryRefusals) {
  Inventory inv = ValidInventory();
  // Battery 101 breaks a limit, so EncodeInventory stops at Validate and returns that message
  // unchanged.
  inv.Health.Battery = 101;
  auto bad = EncodeInventory(inv, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "health: ongeldig");

  // Every limit kept, and still far more than 1 MiB of JSON.
  inv = ValidInventory();
  std::string t(256, 'x');
  // Three thousand programs, the list limit, with four 256-character texts each: over 3000 * 1024
  // bytes of text alone, far above kMaxInventoryJSON, so the JSON size check fails.
  inv.Software = std::vector<InvApp>(3000, {t, t, t, t});
  ASSERT_TRUE(inv.Validate());
  auto big = EncodeInventory(inv, 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "pc-gegevens te groot");

  // The size limits on the JSON text and on the compressed stream.
  std::string noise(700000, '\0');
  std::mt19937 rng(1);
  for (auto& c : noise) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string json;
    const char* want;
  };
  // A full kMaxInventoryJSON of spaces passes because the cap is inclusive and spaces compress
  // into far fewer than sixteen chunks; one byte more fails before compression.
  const Case cases[] = {
      {"1 MiB of JSON", std::string(kMaxInventoryJSON, ' '), ""},
      {"one byte more", std::string(kMaxInventoryJSON + 1, ' '), "pc-gegevens te groot"},
      {"incompressible", noise, "pc-gegevens te groot na compressie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = encodeInventoryJSON(c.json, 1);
    if (*c.want == '\0') {
      EXPECT_TRUE(parts);
    } else {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().Text(), c.want);
    }
  }
}

TEST(InventoryTest, ChunkArithmetic) {
  struct Case {
    size_t size;
    size_t parts;  // 0: refused
    size_t last;
  };
  // 40960 fills exactly one chunk, 40961 spills one byte into a second, 655360 is sixteen full
  // chunks, and 655361 would need seventeen.
  const Case cases[] = {
      {1, 1, 1}, {40960, 1, 40960}, {40961, 2, 1}, {655360, 16, 40960}, {655361, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> data(c.size);
    // A position-dependent pattern makes a chunk placed or cut in the wrong spot show up in the
    // joined comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    auto parts = splitInventory(data, 3);
    if (c.parts == 0) {
      ASSERT_FALSE(parts);
      // The refusal message must be the compressed-size one; continue then skips the chunk checks
      // for this size.
      EXPECT_EQ(parts.error().Text(), "pc-gegevens te groot na compressie");
      continue;
    }
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), c.parts);
    EXPECT_EQ(parts->back().Data.size(), c.last);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < parts->size(); ++i) {
      EXPECT_EQ((*parts)[i].Part, static_cast<int64_t>(i));
      EXPECT_EQ((*parts)[i].Parts, static_cast<int64_t>(c.parts));
      EXPECT_EQ((*parts)[i].ID, 3);
      joined.insert(joined.end(), (*parts)[i].Data.begin(), (*parts)[i].Data.end());
    }
    // Joining the chunks in order must give back exactly the input bytes.
    EXPECT_EQ(joined, data);
  }
}

}  // namespace
}  // namespace protocol
