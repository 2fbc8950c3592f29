/*
 * Switches on the machine policy value that lets a service generate Ctrl+Alt+Del, keeps a small
 * JSON record of the state before so that removal can put it back, and sends the key combination
 * when the policy allows it. allowSAS reads the policy, writes the record and only then sets the
 * value. restoreSAS reads the record and undoes the change only if the value still holds what
 * allowSAS set. Both read the record through loadSASRecord, which refuses oversize, malformed or
 * inconsistent records.
 */
#include "internal/host/winhost/service/sas.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/smallfile.h"
#include "internal/host/winhost/data/atomic.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/system/reg.h"
#include "internal/host/winhost/system/system.h"

namespace winhost {

namespace {

// Largest record accepted, in bytes: a record of exactly 1024 bytes loads, and one of 1025 is
// refused.
constexpr size_t kMaxRecord = 1024;

// Accepts only records allowSAS could have written: set is was with the low bit added and is 1 or
// 3, and was is 0 or 2, or only 0 when the value was absent. For example, had true, was 2, set 3
// passes; had true, was 2, set 2 fails because set lacks the low bit; had false, was 2, set 3
// fails because an absent value is recorded as 0.
bool validRecord(const sasRecord& r) {
  if (r.set != 1 && r.set != 3) return false;
  if (r.set != (r.was | 1u)) return false;
  if (!r.had) return r.was == 0;
  return r.was == 0 || r.was == 2;
}

}  // namespace

base::Result<sasPolicy> readSASPolicy(std::string_view hive, std::string_view key) {
  auto v = reg::GetValue(hive, key, kSASPolicyValue);
  if (!v) {
    // A missing value is not an error: it gives present false and value 0.
    if (base::Is(v.error(), reg::ErrNotFound)) return sasPolicy{};
    return std::unexpected(v.error());
  }
  // A value of another type reads as present with all bits set, so allowSAS sees it as above 3 and
  // leaves it alone; a QWord holding 1 is refused this way too.
  if (v->type != reg::Type::DWord) return sasPolicy{.present = true, .value = 0xFFFFFFFFu};
  return sasPolicy{.present = true, .value = static_cast<uint32_t>(v->num)};
}

std::string sasRecordPath() { return LogDir() + "/" + kSASRecordFile; }

base::Result<std::optional<sasRecord>> loadSASRecord(const std::string& path) {
  auto read = base::ReadSmallFile(path, kMaxRecord);
  if (!read) {
    if (base::Is(read.error(), base::ErrNoFile)) return std::optional<sasRecord>{};
    return base::Fail(fmt::format("{}: {}", path, read.error().Text()));
  }
  const std::string& data = *read;
  if (data.size() > kMaxRecord) return base::Fail("vastlegging te groot");
  sasRecord r;
  // Strict decoding with all three members required: an unknown member or a missing one makes the
  // record unreadable.
  if (auto st = protocol::DecodeStrict(data, r, {"had", "was", "set"}); !st) {
    return std::unexpected(base::Wrap(st.error(), "vastlegging onleesbaar"));
  }
  if (!validRecord(r)) return base::Fail("vastlegging ongeldig");
  return std::optional<sasRecord>(r);
}

base::Result<std::string> allowSAS(std::string_view hive, std::string_view key, const std::string& recordPath) {
  auto pol = readSASPolicy(hive, key);
  if (!pol) return std::unexpected(pol.error());
  // Values above 3, and every value that is not a DWord, are left untouched, and nothing is
  // recorded.
  if (pol->present && pol->value > 3) {
    return base::Fail(fmt::format("{} heeft een onbekende waarde; niet veranderd", kSASPolicyValue));
  }
  // Already allowed: no record is written, so restoreSAS later finds none and returns "".
  if (pol->present && (pol->value == 1 || pol->value == 3)) return std::string("Ctrl+Alt+Del op afstand: was al toegestaan.");
  const uint32_t current = pol->present ? pol->value : 0;
  // Adds only the low bit and keeps the other one: absent or 0 gives 1, and 2 gives 3.
  const uint32_t want = current | 1u;
  auto loaded = loadSASRecord(recordPath);
  if (!loaded) return std::unexpected(loaded.error());
  const sasRecord fresh{.had = pol->present, .was = current, .set = want};
  // A record from an earlier install is kept when it describes the same change, so a reinstall
  // still remembers the state before the first one. With a record whose was is 0 and a current
  // value of 0, want is 1 and the record stays. With a current value of 2, want is 3, the record's
  // was 0 gives 1, and the fresh state replaces it.
  sasRecord rec = loaded->value_or(fresh);
  rec.set = rec.was | 1u;
  if (rec.set != want) rec = fresh;
  // The record is written before the registry is touched, so the value is never changed without a
  // record of what it was.
  if (auto st = writeAtomic(recordPath, protocol::ToJSON(rec)); !st) return std::unexpected(st.error());
  if (auto st = reg::CreateKey(hive, key); !st) return std::unexpected(st.error());
  if (auto st = reg::SetValue(hive, key, kSASPolicyValue, reg::Value{.type = reg::Type::DWord, .num = want, .str = ""});
      !st) {
    return std::unexpected(st.error());
  }
  return std::string("Ctrl+Alt+Del op afstand ingeschakeld (alleen voor services).");
}

base::Result<std::string> restoreSAS(std::string_view hive, std::string_view key, const std::string& recordPath) {
  auto loaded = loadSASRecord(recordPath);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->has_value()) return std::string();
  const sasRecord rec = **loaded;
  auto pol = readSASPolicy(hive, key);
  if (!pol) return std::unexpected(pol.error());
  // Restores only while the value still holds exactly what allowSAS set; any other value, or a
  // deleted one, counts as changed since and is left as it is. A value that was absent before is
  // deleted, not written as 0.
  if (pol->present && pol->value == rec.set) {
    base::Status st = rec.had ? reg::SetValue(hive, key, kSASPolicyValue,
                                              reg::Value{.type = reg::Type::DWord, .num = rec.was, .str = ""})
                              : reg::DeleteValue(hive, key, kSASPolicyValue);
    if (!st) return std::unexpected(st.error());
    ::unlink(recordPath.c_str());
    return std::string("Instelling voor Ctrl+Alt+Del teruggezet.");
  }
  ::unlink(recordPath.c_str());
  return fmt::format("Let op: {} is na de installatie veranderd en is niet teruggezet.", kSASPolicyValue);
}

base::Status sendSAS() {
  auto pol = readSASPolicy(reg::kLocalMachine, kSASPolicyKey);
  if (!pol) return std::unexpected(base::Wrap(pol.error(), "instelling niet te lezen"));
  // Only 1 and 3 permit sending; an absent value fails as well.
  if (!pol->present || (pol->value != 1 && pol->value != 3)) {
    return base::Fail(
        fmt::format("Windows staat het niet toe ({}), bijvoorbeeld door een domeinbeleid", kSASPolicyValue));
  }
  if (auto st = lookupSAS(); !st) return st;
  sendSASNow(false);
  return {};
}

}  // namespace winhost
