/*
 * Keeps the clipboard in one static Store, guarded by one mutex that every call takes. Opening
 * records the calling thread and its window; emptying makes that window the owner and permits
 * writes until the clipboard is closed or opened again. Each empty and each set bumps the sequence
 * number and wakes waiters. The test helpers drive the public calls, and holder threads stay in
 * the store so ReleaseHolds can stop and join them.
 */
#include "internal/agent/vdesk/vclip.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vdesk {

namespace {

struct Store {
  std::mutex mu;
  std::condition_variable changed;
  uint32_t seq = 1;
  std::optional<std::thread::id> opener;
  Window openerWindow = 0;
  bool emptiedByOpener = false;
  Window owner = 0;
  // Kept in the order set; blocks are shared, so a reader keeps its data after an empty or a
  // replacement.
  std::vector<std::pair<uint32_t, std::shared_ptr<const std::vector<uint8_t>>>> formats;
  std::map<std::u16string, uint32_t> names;  // folded name -> number
  // Holders started by HoldClipboard; each ends on its own after its time.
  std::vector<std::jthread> holders;
};

Store& S() {
  static Store s;
  return s;
}

void BumpLocked(Store& s) {
  // Wrapping skips 0: 0xFFFFFFFF becomes 0 and then 1.
  if (++s.seq == 0) s.seq = 1;
  s.changed.notify_all();
}

bool IsOpenerLocked(const Store& s) { return s.opener && *s.opener == std::this_thread::get_id(); }

// Folds only ASCII a to z; every other unit compares as it is.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

}  // namespace

uint32_t GetClipboardSequenceNumber() {
  std::lock_guard g(S().mu);
  return S().seq;
}

uint32_t RegisterClipboardFormat(std::u16string_view name) {
  if (name.empty()) return 0;
  std::u16string key;
  for (char16_t c : name) key.push_back(Fold(c));
  auto& s = S();
  std::lock_guard g(s.mu);
  // A new name gets 0xC000 plus the number of names before it, so the third distinct name gets
  // 0xC002; a known name keeps its number.
  auto [it, added] = s.names.try_emplace(key, kFirstRegisteredFormat + static_cast<uint32_t>(s.names.size()));
  return it->second;
}

bool IsClipboardFormatAvailable(uint32_t format) {
  auto& s = S();
  std::lock_guard g(s.mu);
  for (auto& [f, d] : s.formats) {
    if (f == format) return true;
  }
  return false;
}

bool OpenClipboard(Window owner) {
  auto& s = S();
  std::lock_guard g(s.mu);
  // The same thread may open again; that clears the emptied flag, so it must empty before setting.
  if (s.opener && !IsOpenerLocked(s)) return false;
  s.opener = std::this_thread::get_id();
  s.openerWindow = owner;
  s.emptiedByOpener = false;
  return true;
}

bool CloseClipboard() {
  auto& s = S();
  std::lock_guard g(s.mu);
  if (!IsOpenerLocked(s)) return false;
  s.opener.reset();
  s.openerWindow = 0;
  s.emptiedByOpener = false;
  return true;
}

bool EmptyClipboard() {
  auto& s = S();
  std::lock_guard g(s.mu);
  if (!IsOpenerLocked(s)) return false;
  s.formats.clear();
  s.owner = s.openerWindow;
  s.emptiedByOpener = true;
  BumpLocked(s);
  return true;
}

bool SetClipboardData(uint32_t format, std::vector<uint8_t> data) {
  auto& s = S();
  std::lock_guard g(s.mu);
  // Format 0 is refused.
  if (!IsOpenerLocked(s) || !s.emptiedByOpener || format == 0) return false;
  auto block = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  bool replaced = false;
  for (auto& [f, d] : s.formats) {
    if (f == format) {
      // Replacing keeps the format's place in the order.
      d = block;
      replaced = true;
    }
  }
  if (!replaced) s.formats.emplace_back(format, std::move(block));
  BumpLocked(s);
  return true;
}

std::shared_ptr<const std::vector<uint8_t>> GetClipboardData(uint32_t format) {
  auto& s = S();
  std::lock_guard g(s.mu);
  if (!IsOpenerLocked(s)) return nullptr;
  for (auto& [f, d] : s.formats) {
    if (f == format) return d;
  }
  return nullptr;
}

uint32_t WaitClipboardChange(uint32_t seq, int ms) {
  auto& s = S();
  std::unique_lock lk(s.mu);
  // The predicate guards against spurious wakeups; the current number is returned on change or
  // timeout alike, so the caller compares.
  s.changed.wait_for(lk, std::chrono::milliseconds(ms), [&] { return s.seq != seq; });
  return s.seq;
}

Window ClipboardOwner() {
  std::lock_guard g(S().mu);
  return S().owner;
}

std::vector<uint32_t> ClipboardFormats() {
  auto& s = S();
  std::lock_guard g(s.mu);
  std::vector<uint32_t> out;
  for (auto& [f, d] : s.formats) out.push_back(f);
  return out;
}

bool PutClipboard(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& formats) {
  // Opened without a window, so the owner becomes 0.
  if (!OpenClipboard(0)) return false;
  bool ok = EmptyClipboard();
  // Setting stops at the first failure, but the clipboard is still closed.
  for (auto& [f, d] : formats) ok = ok && SetClipboardData(f, d);
  CloseClipboard();
  return ok;
}

bool HoldClipboard(int ms) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> opened;
  std::jthread holder([&, ms](std::stop_token st) {
    const bool ok = OpenClipboard(0);
    {
      // Told under the lock: the caller's lock, flag and condition go as soon as it has the answer.
      std::lock_guard g(mu);
      opened = ok;
      cv.notify_all();
    }
    if (!ok) return;
    std::mutex wmu;
    std::condition_variable_any wcv;
    std::unique_lock lk(wmu);
    // The predicate is never true, so the wait ends only at the timeout or on a stop request.
    wcv.wait_for(lk, st, std::chrono::milliseconds(ms), [] { return false; });
    CloseClipboard();
  });
  bool ok;
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return opened.has_value(); });
    ok = *opened;
  }
  auto& s = S();
  std::lock_guard g(s.mu);
  // Kept even when opening failed, so every holder is joined later.
  s.holders.push_back(std::move(holder));
  return ok;
}

void ReleaseHolds() {
  std::vector<std::jthread> holders;
  {
    auto& s = S();
    std::lock_guard g(s.mu);
    // Joined outside the lock: each holder's CloseClipboard takes s.mu, so joining under it would
    // never finish.
    holders.swap(s.holders);
  }
  holders.clear();  // stops and joins each
}

}  // namespace vdesk
