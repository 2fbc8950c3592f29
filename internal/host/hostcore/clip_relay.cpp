/*
 * Relays clipboard items between the local clipboard and the service. Loop wakes every 300 ms and
 * polls. When the clipboard's sequence number has changed and the item passes the check, the item
 * is sent, and sending then pauses 1 s after a picture or 300 ms after text. Write, Set and the
 * poll share state under one mutex: the switch, the clipboard last seen and its baseline sequence
 * number. This keeps the relay's own writes, and whatever was present at switch-on, from being
 * taken for new copies.
 */
#include "internal/host/hostcore/clip_relay.h"

#include <optional>
#include <utility>

#include "internal/agent/channels/clip_sanitize.h"

namespace hostcore {

namespace {

constexpr base::Duration kPoll = std::chrono::milliseconds(300);
constexpr base::Duration kPauseAfterPicture = std::chrono::seconds(1);
constexpr base::Duration kPauseAfterText = std::chrono::milliseconds(300);

}  // namespace

std::optional<agent::ClipData> CheckedClip(const ipc::Clip& c) {
  agent::ClipData item;
  // Kind kClipPNG maps to the PNG type; every other kind maps to text.
  item.Mime = std::string(c.Kind == ipc::kClipPNG ? agent::kMimePNG : agent::kMimeText);
  item.Data = c.Data;
  auto clean = agent::SanitizeClip(item);
  if (!clean) return std::nullopt;
  return std::move(*clean);
}

// The provider is asked every time. When it gives a different clipboard, the baseline becomes that
// clipboard's current sequence number, so content already on it is not sent; when it gives none,
// the baseline stays.
std::shared_ptr<agent::Clipboard> ClipRelay::currentLocked() {
  auto cb = Clipboard ? Clipboard() : nullptr;
  if (cb != cb_) {
    cb_ = cb;
    if (cb_) base_ = cb_->Seq();
  }
  return cb;
}

void ClipRelay::Set(bool on) {
  bool present;
  {
    std::lock_guard lk(mu_);
    on_ = on;
    // Dropping cb_ forces currentLocked to take a new baseline even when the clipboard itself is
    // unchanged.
    cb_.reset();  // a fresh baseline
    present = currentLocked() != nullptr;
  }
  // Called outside the lock; the mark shows only when the relay is on and a clipboard is present.
  if (Shared) Shared(on && present);
}

void ClipRelay::Write(const ipc::Clip& c) {
  // The check runs before the lock is taken, and a refused item is dropped without a word.
  auto clean = CheckedClip(c);
  if (!clean) return;
  std::lock_guard lk(mu_);
  auto cb = currentLocked();
  if (!on_ || !cb || !allowed()) return;
  if (!cb->Write(*clean)) return;
  base_ = cb->Seq();  // our own write is not sent back
}

bool ClipRelay::poll() {
  std::optional<agent::ClipData> item;
  {
    std::lock_guard lk(mu_);
    auto cb = currentLocked();
    // During a pause the sequence number is not read, so a change made then is sent once the pause
    // ends, with the content it has at that moment.
    if (!on_ || !cb || Clock->Mono() < next_) return true;
    uint32_t seq = cb->Seq();
    if (seq == base_) return true;
    base_ = seq;  // seen from now on, whatever follows
    if (!allowed()) return true;  // a change on a secure desktop is never sent
    auto r = cb->Read();
    if (!r || !*r) return true;
    item = std::move(**r);
  }
  // Checking and sending happen outside the lock, so a slow send does not hold up Write or Set.
  auto clean = agent::SanitizeClip(*item);
  if (!clean) return true;
  bool picture = clean->Mime == agent::kMimePNG;
  ipc::Clip c;
  c.Kind = picture ? ipc::kClipPNG : ipc::kClipText;
  c.Data = std::move(clean->Data);
  // An unset Send counts as a failed send and ends the loop.
  if (!Send || !Send(c)) return false;
  std::lock_guard lk(mu_);
  next_ = Clock->Mono() + (picture ? kPauseAfterPicture : kPauseAfterText);
  return true;
}

void ClipRelay::Loop(std::stop_token st) {
  // Sleep returning false, once st is stopped, ends the loop.
  while (Clock->Sleep(kPoll, st)) {
    if (!poll()) return;
  }
}

}  // namespace hostcore
