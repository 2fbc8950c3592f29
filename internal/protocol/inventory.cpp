/*
 * Checks a PC inventory against fixed limits, derives a small health summary from it and turns it
 * into gzip-compressed chunks for transfer. Validate returns the first field that breaks a limit.
 * HealthFromInventory never fails: it drops or cuts entries so that its result passes
 * HostHealth::Validate. EncodeInventory runs Validate, then JSON encoding, then
 * encodeInventoryJSON, which caps the text size, compresses it and hands the bytes to
 * splitInventory. Optional lists are read through count and items, so an absent list behaves as an
 * empty one everywhere.
 */
#include "internal/protocol/inventory.h"

#include <zlib.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "internal/base/utf8.h"
#include "internal/protocol/checks.h"

namespace protocol {
namespace {

constexpr size_t kMaxText = 256;

// Empty text is allowed for optional fields; anything else must pass PrintableText within max,
// which the tests show rejects a tab, a bidi control and 257 characters.
bool emptyOrPrintable(std::string_view s, size_t max = kMaxText) { return s.empty() || PrintableText(s, max); }

// A list never filled (nullopt) counts as zero entries, so it passes every count limit.
template <class T>
size_t count(const InvList<T>& list) {
  return list ? list->size() : 0;
}

// Gives an empty span for an absent list, so loops over it simply do nothing.
template <class T>
std::span<const T> items(const InvList<T>& list) {
  return list ? std::span<const T>(*list) : std::span<const T>();
}

// A list of texts: at most max entries, each printable and not empty.
base::Status textList(std::string_view name, const InvList<std::string>& list, size_t max) {
  // The count is checked before any entry, so nine GPU names fail on the count even if one is also
  // empty. Unlike emptyOrPrintable, an empty entry fails here.
  if (count(list) > max) return base::Fail(fmt::format("{}: te veel ({})", name, count(list)));
  for (const auto& s : items(list)) {
    if (!PrintableText(s, kMaxText)) return base::Fail(fmt::format("{}: ongeldige tekst", name));
  }
  return {};
}

// Accepts exactly 43 characters from the URL-safe base64 alphabet; a '=' pad or any other
// character fails.
bool validMachineID(std::string_view s) {
  if (s.size() != 43) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Gives 0..15 for one hex digit in either case, and -1 for anything else.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A 6-byte hardware address in colon (00:1a:..), hyphen (00-1A-..) or dotted (001a.2b3c.4d5e)
// notation, hex digits in either case.
std::optional<std::array<uint8_t, 6>> parseMAC(std::string_view s) {
  std::array<uint8_t, 6> out{};
  // Combines the hex digits at at and at+1 into a byte, e.g. "5e" gives 5*16+14 = 94; -1 if either
  // is not hex.
  auto pair = [&](size_t at) {
    int hi = hexDigit(s[at]);
    int lo = hexDigit(s[at + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  };
  // Colon or hyphen form: the separator is taken from position 2 and required at every 3i+2 for i
  // below 5, so "00:1a-2b:..." fails when i is 1.
  if (s.size() == 17 && (s[2] == ':' || s[2] == '-')) {
    for (size_t i = 0; i < 6; ++i) {
      if (i < 5 && s[3 * i + 2] != s[2]) return std::nullopt;
      int b = pair(3 * i);
      if (b < 0) return std::nullopt;
      out[i] = static_cast<uint8_t>(b);
    }
    return out;
  }
  // Dotted form: three groups of four hex digits at 0, 5 and 10, each giving two bytes; only the
  // dots at 4 and 9 are checked.
  if (s.size() == 14 && s[4] == '.' && s[9] == '.') {
    for (size_t g = 0; g < 3; ++g) {
      for (size_t j = 0; j < 2; ++j) {
        int b = pair(5 * g + 2 * j);
        if (b < 0) return std::nullopt;
        out[2 * g + j] = static_cast<uint8_t>(b);
      }
    }
    return out;
  }
  return std::nullopt;
}

std::string canonicalMAC(const std::array<uint8_t, 6>& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Four decimal numbers 0..255 joined by full stops, without leading zeros: exactly the canonical text
// of an IPv4 address, so an address that passes needs no rewriting.
bool canonicalIPv4(std::string_view s) {
  // Each part reads at most three digits, so "1234" stops after "123" and then fails for lack of a
  // full stop.
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) v = v * 10 + (s[pos++] - '0');
    size_t len = pos - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
  }
  return pos == s.size();
}

// The first max characters of s (whole UTF-8 sequences; an invalid byte counts as one character).
std::string_view cutChars(std::string_view s, size_t max) {
  size_t i = 0;
  // DecodeRune's second member is the byte length of the sequence at i, so i always lands on a
  // sequence boundary.
  for (size_t n = 0; i < s.size() && n < max; ++n) i += base::DecodeRune(s, i).second;
  return s.substr(0, i);
}

// Keeps at most four entries, skipping any that are not canonical IPv4 text, so IPv6 and mapped
// addresses are dropped without error.
void addAddresses(std::vector<std::string>& out, const InvList<std::string>& in) {
  for (const auto& a : items(in)) {
    if (out.size() == 4) break;
    if (canonicalIPv4(a)) out.push_back(a);
  }
}

std::optional<std::vector<uint8_t>> gzip(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16 asks for a gzip wrapper; its header carries no name and no time.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound sizes the buffer for the whole output, so one deflate call with Z_FINISH is
  // expected to end the stream; any other result counts as failure.
  std::vector<uint8_t> out(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace

// Parsing then reprinting means only canonical text equals its reprint: "00-1A-2B-3C-4D-5E" parses
// but reprints as "00:1a:2b:3c:4d:5e" and fails. All zeros and broadcast are then excluded.
bool ValidMAC(std::string_view s) {
  auto mac = parseMAC(s);
  if (!mac) return false;
  std::string canon = canonicalMAC(*mac);
  return canon == s && canon != "00:00:00:00:00:00" && canon != "ff:ff:ff:ff:ff:ff";
}

base::Status Inventory::Validate() const {
  // Checks run in a fixed order and the first failure is returned, so an empty machine id hides a
  // bad core count.
  if (!validMachineID(MachineID)) return base::Fail("machine_id ongeldig");

  for (const std::string* s : {&OS.Name, &OS.Version, &OS.Build, &OS.Arch, &OS.InstallDate, &OS.LastBoot,
                               &Computer.Name, &Computer.Domain, &Computer.Manufacturer, &Computer.Model,
                               &Computer.Serial, &Computer.BIOS, &Computer.CPU, &WiFi}) {
    if (!emptyOrPrintable(*s)) return base::Fail("ongeldige tekst in os of computer");
  }
  // The casts turn negative counts into huge unsigned values, so -1 fails the same bound as 4097.
  if (static_cast<uint64_t>(Computer.Cores) > 4096 || static_cast<uint64_t>(Computer.Threads) > 8192) {
    return base::Fail("cores ongeldig");
  }
  if (auto st = textList("gpus", Computer.GPUs, 8); !st) return st;
  if (auto st = textList("logged_on", LoggedOn, 32); !st) return st;
  if (auto st = textList("errors", Errors, 32); !st) return st;

  // List sizes are checked before their entries are walked, so an oversized list fails with this
  // one message.
  if (count(Disks) > 32 || count(Volumes) > 64 || count(Users) > 200 || count(Adapters) > 32 ||
      count(Software) > 3000) {
    return base::Fail("te veel elementen in een lijst");
  }
  for (const auto& d : items(Disks)) {
    if (!emptyOrPrintable(d.Model) || !(d.Media.empty() || d.Media == "SSD" || d.Media == "HDD")) {
      return base::Fail("disks: ongeldig");
    }
  }
  for (const auto& v : items(Volumes)) {
    // Besides printable texts, a volume needs free not above size and a BitLocker value that is
    // empty, aan or uit.
    if (!emptyOrPrintable(v.Mount) || !emptyOrPrintable(v.Label) || !emptyOrPrintable(v.FS) || v.Free > v.Size ||
        !(v.BitLocker.empty() || v.BitLocker == "aan" || v.BitLocker == "uit")) {
      return base::Fail("volumes: ongeldig");
    }
  }
  for (const auto& u : items(Users)) {
    if (!PrintableText(u.Name, kMaxText) || !emptyOrPrintable(u.FullName) || !emptyOrPrintable(u.LastLogon)) {
      return base::Fail("users: ongeldig");
    }
  }
  for (const auto& a : items(Adapters)) {
    if (!emptyOrPrintable(a.Name) || !emptyOrPrintable(a.MAC)) return base::Fail("adapters: ongeldig");
    // Each of the four address lists is only a text list of at most 16; the addresses are not
    // parsed here.
    for (const auto* list : {&a.IPv4, &a.IPv6, &a.Gateway, &a.DNS}) {
      if (auto st = textList("adapters", *list, 16); !st) return st;
    }
  }

  if (count(Security.AV) > 8 || count(Security.Firewall) > 4 || count(Security.Updates) > 50) {
    return base::Fail("security: te veel");
  }
  for (const auto& av : items(Security.AV)) {
    if (!PrintableText(av.Name, kMaxText)) return base::Fail("av: ongeldig");
  }
  for (const auto& fw : items(Security.Firewall)) {
    if (!PrintableText(fw.Profile, 32)) return base::Fail("firewall: ongeldig");
  }
  for (const auto& up : items(Security.Updates)) {
    if (!PrintableText(up.ID, 32) || !emptyOrPrintable(up.Installed)) return base::Fail("updates: ongeldig");
  }

  // Battery must lie in -1..100; CollectSec is cast like the core count, so a negative value fails
  // too.
  if (Health.Battery < -1 || Health.Battery > 100 || static_cast<uint64_t>(Health.CollectSec) > 600) {
    return base::Fail("health: ongeldig");
  }

  for (const auto& app : items(Software)) {
    if (!PrintableText(app.Name, kMaxText) || !emptyOrPrintable(app.Version) || !emptyOrPrintable(app.Publisher) ||
        !emptyOrPrintable(app.Installed)) {
      return base::Fail("software: ongeldig");
    }
  }
  return {};
}

base::Status HostHealth::Validate() const {
  if (Vols.size() > 32 || AV.size() > 8) return base::Fail("host_health: te veel regels");
  for (const auto& v : Vols) {
    // The size bound is inclusive: 2^60 passes and 2^60 + 1 fails.
    if (!PrintableText(v.Mount, 64) || v.Free > v.Size || v.Size > kMaxHealthVolumeSize) {
      return base::Fail("host_health: volume ongeldig");
    }
  }
  for (const auto& av : AV) {
    if (!PrintableText(av.Name, 80)) return base::Fail("host_health: virusscanner ongeldig");
  }
  if (Nets.size() > 8) return base::Fail("host_health: te veel netwerkkaarten");
  for (const auto& n : Nets) {
    // Here the MAC must already be canonical, and each address list holds at most four canonical
    // IPv4 texts.
    if (!ValidMAC(n.MAC) || n.IPv4.size() > 4 || n.GW.size() > 4) return base::Fail("host_health: netwerkkaart ongeldig");
    for (const auto* list : {&n.IPv4, &n.GW}) {
      for (const auto& a : *list) {
        if (!canonicalIPv4(a)) return base::Fail("host_health: IPv4-adres ongeldig");
      }
    }
  }
  return {};
}

// Walks adapters, volumes and scanners in order, stopping each at its limit (8, 32, 8) and
// skipping entries that would fail HostHealth::Validate.
HostHealth HealthFromInventory(const Inventory& inv) {
  HostHealth h;
  for (const auto& a : items(inv.Adapters)) {
    if (h.Nets.size() == 8) break;
    // Any of the three MAC notations is accepted; an unparsable one drops the adapter.
    auto mac = parseMAC(a.MAC);
    if (!mac) continue;
    HealthNet n;
    n.MAC = canonicalMAC(*mac);
    // Parsing accepts all zeros and broadcast, so the canonical text is checked again to drop
    // them.
    if (!ValidMAC(n.MAC)) continue;
    addAddresses(n.IPv4, a.IPv4);
    addAddresses(n.GW, a.Gateway);
    h.Nets.push_back(std::move(n));
  }
  for (const auto& v : items(inv.Volumes)) {
    if (h.Vols.size() == 32) break;
    // Cutting first lets a 70-character mount survive as its first 64 characters instead of being
    // dropped.
    std::string_view mount = cutChars(v.Mount, 64);
    // A size past the summary's limit would make the whole summary invalid, and with it every hourly
    // report while the PC keeps reporting that volume; leave the volume out instead.
    if (mount.empty() || v.Size == 0 || v.Free > v.Size || v.Size > kMaxHealthVolumeSize ||
        !PrintableText(mount, 64)) {
      continue;
    }
    h.Vols.push_back({std::string(mount), v.Size, v.Free});
  }
  for (const auto& av : items(inv.Security.AV)) {
    if (h.AV.size() == 8) break;
    std::string_view name = cutChars(av.Name, 80);
    if (name.empty() || !PrintableText(name, 80)) continue;
    h.AV.push_back({std::string(name), av.Enabled});
  }
  return h;
}

base::Result<std::vector<InventoryPart>> splitInventory(std::span<const uint8_t> compressed, int64_t id) {
  // Ceiling division: 40960 bytes make one chunk, 40961 make two with one byte in the last, and
  // 655361 would make 17, which is refused.
  size_t parts = (compressed.size() + kInventoryChunk - 1) / kInventoryChunk;
  if (parts > kMaxInventoryParts) return base::Fail("pc-gegevens te groot na compressie");
  std::vector<InventoryPart> out;
  out.reserve(parts);
  for (size_t i = 0; i < parts; ++i) {
    auto chunk = compressed.subspan(i * kInventoryChunk, std::min(kInventoryChunk, compressed.size() - i * kInventoryChunk));
    out.push_back({id, static_cast<int64_t>(i), static_cast<int64_t>(parts), Bytes(chunk.begin(), chunk.end())});
  }
  return out;
}

base::Result<std::vector<InventoryPart>> encodeInventoryJSON(std::string_view json, int64_t id) {
  // The limit is inclusive: exactly kMaxInventoryJSON bytes pass, one more fails before any
  // compression.
  if (json.size() > kMaxInventoryJSON) return base::Fail("pc-gegevens te groot");
  auto compressed = gzip(json);
  if (!compressed) return base::Fail("pc-gegevens niet te comprimeren");
  return splitInventory(*compressed, id);
}

base::Result<std::vector<InventoryPart>> EncodeInventory(const Inventory& inv, int64_t id) {
  // Validation comes first, so a limit breach is reported with its own message rather than as a
  // size error.
  if (auto st = inv.Validate(); !st) return base::Fail(st.error());
  auto json = EncodeJSON(inv);
  if (!json) return base::Fail(json.error());
  return encodeInventoryJSON(*json, id);
}

}  // namespace protocol
