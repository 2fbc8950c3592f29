/*
 * Turns input-channel messages into injector calls. textUnits checks a text message and converts
 * it to UTF-16 units. handle drops oversized messages, counts the rest, takes the mutex, charges
 * the shared rate budget, decodes leniently and dispatches on m.k. Along the way it records held
 * keys and buttons so that releaseAllLocked can let them go. releaseAll and finish take the same
 * mutex. finish also sets finished_, which handle checks only after counting, so late messages are
 * counted but have no effect.
 */
#include "internal/agent/channels/input.h"

#include "internal/base/utf8.h"
#include "internal/protocol/checks.h"
#include "internal/protocol/input.h"
#include "internal/protocol/json.h"

namespace agent {

std::vector<uint16_t> textUnits(std::string_view text) {
  std::vector<uint16_t> units;
  if (text.empty() || !base::ValidUTF8(text)) return units;
  size_t chars = 0;
  // This pass counts the characters before any filtering, so a 65-character text is refused whole
  // even if some of its characters would have been left out.
  for (size_t i = 0; i < text.size(); i += base::DecodeRune(text, i).second) {
    if (++chars > kMaxTypedChars) return units;
  }
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text, i);
    i += n;
    if (r == base::kRuneError || !protocol::PrintableRune(r)) continue;
    // A character above U+FFFF becomes a surrogate pair: U+1F600 gives v = 0xF600, so the units
    // are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (r >= 0x10000) {
      const char32_t v = r - 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(r));
    }
  }
  return units;
}

inputHandler::inputHandler(std::shared_ptr<Injector> inj, const base::Clock& clock)
    : inj_(std::move(inj)), clock_(clock) {}

void inputHandler::handle(std::string_view msg) {
  if (msg.size() > kMaxInputMessage) return;
  got_.fetch_add(1);
  std::lock_guard g(mu_);
  if (finished_) return;
  const auto now = clock_.Mono();
  // Each message charges one unit before it is decoded, so undecodable and unknown messages use up
  // budget too.
  if (!rate_.allowN(now, kInputUnitsPerSecond, 1)) {
    limited_.fetch_add(1);
    return;
  }
  protocol::InputMsg m;
  if (!protocol::DecodeLenient(msg, m)) return;
  Injector* inj = inj_.get();

  if (m.k == "mm") {
    const int x = static_cast<int>(protocol::Clamp<int64_t>(m.x, 0, 65535));
    const int y = static_cast<int>(protocol::Clamp<int64_t>(m.y, 0, 65535));
    if (inj) inj->MouseMove(x, y);
  } else if (m.k == "mb") {
    if (m.b != "l" && m.b != "r" && m.b != "m") return;
    const char b = m.b[0];
    auto it = buttons_.find(b);
    const bool pressed = it != buttons_.end() && it->second;
    // A press of a button already down, or a release of one not down, changes nothing and is
    // dropped without injection.
    if (pressed == m.d) return;
    buttons_[b] = m.d;
    if (inj) inj->MouseButton(static_cast<uint8_t>(b), m.d);
  } else if (m.k == "mw") {
    const int dx = static_cast<int>(protocol::Clamp<int64_t>(m.dx, -kMaxWheel, kMaxWheel));
    const int dy = static_cast<int>(protocol::Clamp<int64_t>(m.dy, -kMaxWheel, kMaxWheel));
    if (dx == 0 && dy == 0) return;
    if (inj) inj->Wheel(dx, dy);
  } else if (m.k == "key") {
    auto sc = keyMap(m.code);
    if (!sc) return;
    if (m.d) {
      keys_.insert(*sc);  // a repeated press is a key repeat
    } else if (keys_.erase(*sc) == 0) {
      return;
    }
    if (inj) inj->Key(sc->code, sc->extended, m.d);
  } else if (m.k == "txt") {
    auto units = textUnits(m.s);
    // Text that types nothing costs nothing and reaches no injector.
    if (units.empty()) return;
    // The message's own unit was charged above, so a text of n units costs n - 1 more. After 1999
    // messages, a one-unit text needs 0 more and is typed. A two-unit text needs 1 and is silently
    // dropped, and limited_ is not incremented.
    if (!rate_.allowN(now, kInputUnitsPerSecond, static_cast<int64_t>(units.size()) - 1)) return;
    if (inj) inj->Unicode(units);
  } else if (m.k == "sas") {
    auto* sas = dynamic_cast<SASInjector*>(inj);
    // Only an injector that also implements SASInjector can send the sequence. Because lastSAS_ is
    // set only on acceptance, the interval counts from the last sequence actually sent.
    if (!sas || (lastSAS_ && now - *lastSAS_ < kSASInterval)) return;
    lastSAS_ = now;
    // Held keys and buttons are released first, so the secure attention sequence reaches a desktop
    // with nothing pressed.
    releaseAllLocked();
    sas->SecureAttention();
  } else if (m.k == "rel") {
    releaseAllLocked();
  }
}

void inputHandler::releaseAll() {
  std::lock_guard g(mu_);
  releaseAllLocked();
}

void inputHandler::finish() {
  std::lock_guard g(mu_);
  finished_ = true;
  releaseAllLocked();
}

void inputHandler::releaseAllLocked() {
  for (const auto& k : keys_) {
    if (inj_) inj_->Key(k.code, k.extended, false);
  }
  keys_.clear();
  for (const auto& [b, down] : buttons_) {
    if (down && inj_) inj_->MouseButton(static_cast<uint8_t>(b), false);
  }
  buttons_.clear();
}

}  // namespace agent
