/*
 * Builds and sends the PC's inventory. MachineID hashes the raw identifier under the machine
 * context and base64-encodes it. CleanText, cleanList and Normalize rewrite a collected inventory
 * in place so that every text and list fits the record's limits. collectWithin runs the platform's
 * collection under a timer thread that stops it once the limit passes. sendInventory collects,
 * fills in the user, normalizes, encodes and sends the parts, reporting on out. healthLoop repeats
 * a collection on a schedule and sends only the health summary derived from it.
 */
#include "internal/agent/channels/inventory.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/base/thread.h"
#include "internal/base/utf8.h"
#include "internal/protocol/b64.h"
#include "internal/protocol/checks.h"
#include "internal/protocol/json.h"
#include "internal/protocol/signal.h"
#include "internal/protocol/signing.h"

namespace agent {

namespace {

// These are sentinels that callers compare against with base::Is: one for the time limit passing,
// one for an outside stop, and one for a timer thread that could not be started.
const base::Error ErrCollectTimeout = base::Error::Sentinel("verzamelen duurde te lang");
const base::Error ErrCollectStopped = base::Error::Sentinel("verzamelen afgebroken");
const base::Error ErrCollectNoTask = base::Error::Sentinel("geen taak voor de tijdslimiet");

// Counts characters as DecodeRune steps through s; it is used for the 32-character limits on
// firewall profiles and update IDs.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::DecodeRune(s, i).second) ++n;
  return n;
}

// Lower-cases character by character with ICU's u_tolower, so non-ASCII letters fold too. It is
// used only to build the software list's duplicate and sort keys.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    i += n;
  }
  return out;
}

void clean(std::string& s) { s = CleanText(s); }

// Truncates a present list to max entries; an absent list stays absent.
template <class T>
void cut(protocol::InvList<T>& l, size_t max) {
  if (l && l->size() > max) l->resize(max);
}

}  // namespace

std::string MachineID(std::string_view raw) {
  auto h = protocol::ContextHash(protocol::Context::kMachine,
                                 std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  return protocol::EncodeB64(std::span<const uint8_t>(h));
}

// written counts characters, not bytes, so the limit holds for multi-byte text. A separator only
// sets pending, and only after something has been written, so the output never starts or ends with
// a blank and each run of separators becomes one blank.
std::string CleanText(std::string_view s) {
  std::string out;
  size_t written = 0;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    std::string_view ch = s.substr(i, n);
    i += n;
    // A one-byte decode error is an invalid byte and is dropped outright, without acting as a
    // separator. A real U+FFFD is three bytes long and goes on to the printable check.
    if (r == base::kRuneError && n == 1) continue;  // an invalid sequence leaves no trace
    const bool separator = r == U' ' || !protocol::PrintableText(ch, 1);
    if (separator) {
      if (written > 0) pending = true;
      continue;
    }
    // The check reserves room for the pending blank together with the character after it. Example:
    // with 255 characters written and a blank pending, 255 + 2 > 256 stops the loop. With 254,
    // exactly 256 fit, giving 254 characters, a blank and a word.
    if (written + (pending ? 2 : 1) > kMaxCleanChars) break;
    if (pending) {
      out += ' ';
      ++written;
      pending = false;
    }
    out += ch;
    ++written;
  }
  return out;
}

// max limits the entries kept, not the entries read, so entries that clean to nothing take no
// place. Example: GPUs {"", " a ", "\t", "b"} become {"a", "b"}.
void cleanList(protocol::InvList<std::string>& list, size_t max) {
  if (!list) return;
  std::vector<std::string> kept;
  for (auto& e : *list) {
    if (kept.size() >= max) break;
    auto c = CleanText(e);
    if (!c.empty()) kept.push_back(std::move(c));
  }
  *list = std::move(kept);
}

void Normalize(protocol::Inventory& inv) {
  auto& os = inv.OS;
  for (auto* s : {&os.Name, &os.Version, &os.Build, &os.Arch, &os.InstallDate, &os.LastBoot}) clean(*s);
  auto& c = inv.Computer;
  for (auto* s : {&c.Name, &c.Domain, &c.Manufacturer, &c.Model, &c.Serial, &c.BIOS, &c.CPU}) clean(*s);
  c.Cores = std::clamp<int64_t>(c.Cores, 0, 4096);
  c.Threads = std::clamp<int64_t>(c.Threads, 0, 8192);
  cleanList(c.GPUs, 8);
  clean(inv.WiFi);
  cleanList(inv.LoggedOn, 32);
  cleanList(inv.Errors, 32);

  // Disks are cut to 32 before cleaning, so only the kept entries are touched.
  cut(inv.Disks, 32);
  if (inv.Disks) {
    for (auto& d : *inv.Disks) {
      // Only the exact, case-sensitive values SSD and HDD survive; anything else becomes empty.
      if (d.Media != "SSD" && d.Media != "HDD") d.Media.clear();
      clean(d.Model);
    }
  }
  cut(inv.Volumes, 64);
  if (inv.Volumes) {
    for (auto& v : *inv.Volumes) {
      clean(v.Mount);
      clean(v.Label);
      clean(v.FS);
      if (v.Free > v.Size) v.Free = v.Size;
      // The compare is case-sensitive, so a value such as "Aan" is cleared too.
      if (v.BitLocker != "aan" && v.BitLocker != "uit") v.BitLocker.clear();
    }
  }
  if (inv.Users) {
    std::vector<protocol::InvUser> kept;
    for (auto& u : *inv.Users) {
      // The 200 counts kept users, so users whose names clean to nothing do not use up places.
      if (kept.size() >= 200) break;
      clean(u.Name);
      if (u.Name.empty()) continue;
      clean(u.FullName);
      clean(u.LastLogon);
      kept.push_back(std::move(u));
    }
    *inv.Users = std::move(kept);
  }
  cut(inv.Adapters, 32);
  if (inv.Adapters) {
    for (auto& a : *inv.Adapters) {
      clean(a.Name);
      clean(a.MAC);
      for (auto* l : {&a.IPv4, &a.IPv6, &a.Gateway, &a.DNS}) cleanList(*l, 16);
    }
  }

  auto& sec = inv.Security;
  if (sec.AV) {
    std::vector<protocol::InvAV> kept;
    for (auto& a : *sec.AV) {
      if (kept.size() >= 8) break;
      clean(a.Name);
      if (!a.Name.empty()) kept.push_back(std::move(a));
    }
    *sec.AV = std::move(kept);
  }
  if (sec.Firewall) {
    std::vector<protocol::InvFirewall> kept;
    for (auto& f : *sec.Firewall) {
      if (kept.size() >= 4) break;
      clean(f.Profile);
      if (!f.Profile.empty() && runeCount(f.Profile) <= 32) kept.push_back(std::move(f));
    }
    *sec.Firewall = std::move(kept);
  }
  if (sec.Updates) {
    auto& ups = *sec.Updates;
    // Sorting on the raw Installed text compares strings, so year-first dates come out newest
    // first. The 50 kept are the newest with a valid ID. stable_sort keeps input order among equal
    // dates.
    std::stable_sort(ups.begin(), ups.end(),
                     [](const protocol::InvUpdate& a, const protocol::InvUpdate& b) { return a.Installed > b.Installed; });
    std::vector<protocol::InvUpdate> kept;
    for (auto& u : ups) {
      if (kept.size() >= 50) break;
      clean(u.ID);
      if (u.ID.empty() || runeCount(u.ID) > 32) continue;
      clean(u.Installed);
      kept.push_back(std::move(u));
    }
    ups = std::move(kept);
  }

  auto& h = inv.Health;
  // Negative values all become -1; values above 100 become 100.
  if (h.Battery < 0) h.Battery = -1;
  if (h.Battery > 100) h.Battery = 100;
  h.CollectSec = std::clamp<int64_t>(h.CollectSec, 0, 600);

  if (inv.Software) {
    std::set<std::string> seen;
    std::vector<std::pair<std::string, protocol::InvApp>> kept;
    for (auto& a : *inv.Software) {
      for (auto* s : {&a.Name, &a.Version, &a.Publisher, &a.Installed}) clean(*s);
      if (a.Name.empty()) continue;
      std::string name = lower(a.Name);
      std::string key = name;
      // The zero byte separates name from version in the key, so the pairs "ab"/"c" and "a"/"bc"
      // stay distinct. Case-insensitive duplicates keep only their first occurrence.
      key += '\0';
      key += lower(a.Version);
      if (!seen.insert(std::move(key)).second) continue;
      kept.emplace_back(std::move(name), std::move(a));
    }
    // The list is sorted by lower-cased name only; equal names keep input order, so several
    // versions of one program stay in the order they arrived.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto& sw = *inv.Software;
    sw.clear();
    for (size_t i = 0; i < kept.size() && i < 3000; ++i) sw.push_back(std::move(kept[i].second));
    if (kept.size() > 3000) {
      // The note takes the last place of a full error list: a 33rd entry would fail the record's
      // validation, and then no inventory would go out at all.
      if (!inv.Errors) inv.Errors.emplace();
      // Cutting to 31 before appending keeps the list at no more than 32 entries.
      if (inv.Errors->size() >= 32) inv.Errors->resize(31);
      inv.Errors->emplace_back(kSoftwareCut);
    }
  }
}

base::Result<protocol::Inventory> collectWithin(InventoryPlatform& p, std::stop_token st, base::Duration limit,
                                                const base::Clock& clock) {
  // src merges the caller's stop and the timer's stop into one token for the platform; outer
  // forwards st to src for as long as this call runs.
  std::stop_source src;
  std::stop_callback outer(st, [&] { src.request_stop(); });
  std::atomic<bool> timedOut{false};
  auto timer = base::StartThread([&](std::stop_token own) {
    std::stop_source either;
    std::stop_callback a(own, [&] { either.request_stop(); });
    std::stop_callback b(src.get_token(), [&] { either.request_stop(); });
    // Sleep returning true is taken as the whole limit having passed. If the sleep is cut short by
    // the timer's own stop or by src, timedOut stays false.
    if (clock.Sleep(limit, either.get_token())) {
      timedOut.store(true);
      src.request_stop();
    }
  });
  // A collection without its limit could hold its caller for good.
  if (!timer) return std::unexpected(base::WrapText(ErrCollectNoTask, timer.error().Text()));
  auto inv = p.Inventory(src.get_token());
  // Stopping and joining the timer before returning is needed because its lambda refers to src,
  // timedOut, limit and clock, which are locals and arguments of this call.
  timer->request_stop();
  timer->join();
  // A failure that comes with a stop is reported as a timeout or as stopped, depending on
  // timedOut. A failure without a stop keeps the platform's own error. A success is returned even
  // if a stop came late.
  if (!inv && src.stop_requested()) return std::unexpected(timedOut.load() ? ErrCollectTimeout : ErrCollectStopped);
  return inv;
}

base::Status sendInventory(std::stop_token sessionEnd, Platform& platform, Writer& out, std::string_view user,
                           const recordSender& send, const base::Clock& clock, base::Duration limit) {
  auto* ip = dynamic_cast<InventoryPlatform*>(&platform);
  if (!ip) return {};
  auto inv = collectWithin(*ip, sessionEnd, limit, clock);
  if (!inv) {
    // Only a missing timer thread reaches the caller; every other collection failure is written to
    // out and counts as done.
    if (base::Is(inv.error(), ErrCollectNoTask)) return std::unexpected(inv.error());
    out.Write(fmt::format("[pc-gegevens] niet verzameld: {}\n", inv.error().Text()));
    return {};
  }
  // The user is filled in before Normalize, so it is cleaned and held to the LoggedOn limit like
  // any collected name.
  if ((!inv->LoggedOn || inv->LoggedOn->empty()) && !user.empty()) inv->LoggedOn = std::vector{std::string(user)};
  Normalize(*inv);
  auto parts = protocol::EncodeInventory(*inv, kInventoryTransfer);
  if (!parts) {
    out.Write(fmt::format("[pc-gegevens] niet verstuurd: {}\n", parts.error().Text()));
    return {};
  }
  size_t bytes = 0;
  for (const auto& part : *parts) {
    // The session's end is checked before each part, so sending stops between parts without a
    // message on out. A failed encode or send also stops it without one.
    if (sessionEnd.stop_requested()) return {};
    auto text = protocol::EncodeJSON(part);
    if (!text || !send(protocol::msg::kInventory, *text)) return {};
    bytes += part.Data.size();
  }
  out.Write(fmt::format("[pc-gegevens] verstuurd: {} programma's, {} gebruikers, {} bytes in {} delen\n",
                        inv->Software ? inv->Software->size() : 0, inv->Users ? inv->Users->size() : 0, bytes,
                        parts->size()));
  return {};
}

void healthLoop(std::stop_token run, Platform& platform, Writer& out, const recordSender& send,
                const base::Clock& clock, const inventoryTimings& t) {
  auto* ip = dynamic_cast<InventoryPlatform*>(&platform);
  if (!ip) return;
  // The first wait is healthFirst, and every later one is healthEvery counted from the end of the
  // previous attempt. A Sleep that returns false, taken as run stopping, ends the loop.
  for (base::Duration wait = t.healthFirst; clock.Sleep(wait, run); wait = t.healthEvery) {
    auto inv = collectWithin(*ip, run, t.healthCollect, clock);
    if (!inv) {
      // A failure caused by run stopping ends the loop quietly; any other failure is reported and
      // the next wait starts.
      if (run.stop_requested()) return;
      out.Write("gezondheid: pc-gegevens niet te verzamelen\n");
      continue;
    }
    auto h = protocol::HealthFromInventory(*inv);
    // A summary that fails its own validation is skipped without a word, and the send result is
    // ignored.
    if (!h.Validate()) continue;
    if (auto text = protocol::EncodeJSON(h)) (void)send(protocol::msg::kHostHealth, *text);
  }
}

}  // namespace agent
