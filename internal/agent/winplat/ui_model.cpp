/*
 * Pure computations behind the session bar and the chat window, plus the hand-off of events from
 * the UI thread. The geometry functions scale fixed DIP sizes with ScaleDip and place the buttons
 * by their distance from the client's right edge, so that they keep their place when the width
 * changes. The text helpers cut to UTF-16 limits without splitting a surrogate pair, and State
 * queues typed lines. Events counts each kind of event separately and wakes one waiter through a
 * flag guarded by a mutex and a condition variable.
 */
#include "internal/agent/winplat/ui_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/base/utf8.h"

namespace winplat::ui {

namespace {

bool HighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool LowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The bar in DIP: its height, and its text box's top and one line's height.
constexpr int kBarHeightDip = 52, kTextTopDip = 16, kTextLineDip = 22;

}  // namespace

std::u16string Cut(std::u16string_view s, size_t max) { return base::CutUTF16(s, max); }

// The product is taken in 64 bits and rounded half away from zero: 13 DIP at 120 dpi gives (1560 +
// 48) / 96 = 16, and -1 DIP at 144 dpi gives (-144 - 48) / 96 = -2.
int32_t ScaleDip(int32_t v, int32_t dpi) {
  if (dpi <= 0) dpi = 96;
  const int64_t n = int64_t{v} * dpi;
  return static_cast<int32_t>(n >= 0 ? (n + 48) / 96 : (n - 48) / 96);
}

std::u16string_view FromNative(const char16_t* p) { return p ? std::u16string_view(p) : std::u16string_view(); }

Rect BarClient(int dpi, bool clipShared, bool chatActive) {
  // With both marks at 120 dpi, 810 DIP becomes (97200 + 48) / 96 = 1013 pixels.
  const int w = 560 + (clipShared ? 140 : 0) + (chatActive ? 110 : 0);
  return Rect{0, 0, ScaleDip(w, dpi), ScaleDip(kBarHeightDip, dpi)};
}

Rect BarPlacement(const Rect& workArea, int w, int h) {
  // A window wider than the work area starts left of it by half the excess.
  return Rect{workArea.x + (workArea.w - w) / 2, workArea.y, w, h};
}

int BarClientHeight(int dpi, int textH) {
  // below is the 14 DIP under the one-line text box; the bar grows only when the text is taller
  // than one line, so at 96 dpi a 54-pixel text gives 16 + 54 + 14 = 84.
  const int below = ScaleDip(kBarHeightDip - kTextTopDip - kTextLineDip, dpi);
  const int text = std::max(ScaleDip(kTextLineDip, dpi), textH);
  return std::max(ScaleDip(kBarHeightDip, dpi), ScaleDip(kTextTopDip, dpi) + text + below);
}

BarLayout LayBar(int clientW, int dpi, bool chatActive, int textH) {
  auto s = [dpi](int n) { return ScaleDip(n, dpi); };
  BarLayout l;
  l.icon = {s(4), s(4), s(46), s(46)};
  // Chat takes 110 DIP from the text box; the end button sits 130 DIP from the right edge and the
  // chat button 110 DIP left of that, and the chat rectangle is computed even when it is not
  // shown.
  const int c = chatActive ? s(110) : 0;
  l.text = {s(60), s(kTextTopDip), clientW - s(200) - c, std::max(s(kTextLineDip), textH)};
  l.chatShown = chatActive;
  l.chat = {clientW - s(130) - s(110), s(10), s(100), s(32)};
  l.end = {clientW - s(130), s(10), s(120), s(32)};
  return l;
}

std::u16string ClockText(uint64_t elapsedMs) {
  // 3661999 ms gives 1 h, 1 min, 1 s, the last 999 ms dropped; hours are not reduced modulo 24.
  const uint64_t h = elapsedMs / 3600000, m = elapsedMs / 60000 % 60, sec = elapsedMs / 1000 % 60;
  return base::ToUTF16(fmt::format("{:02}:{:02}:{:02}", h, m, sec));
}

std::u16string BarText(std::u16string_view name, std::u16string_view clock, std::u16string_view note,
                       bool clipShared) {
  std::u16string t(name);
  t += u" kijkt mee  \u00b7  ";
  t += clock;
  if (!note.empty()) {
    t += u"  \u00b7  ";
    t += note;
  } else if (clipShared) {
    t += u"  \u00b7  klembord gedeeld";
  }
  // Cut only at the end, so a long name and note lose the end of the note first.
  return Cut(t, kBarTextMax);
}

Rect ChatPlacement(const Rect& workArea, int dpi) {
  const int w = ScaleDip(440, dpi), h = ScaleDip(380, dpi), m = ScaleDip(16, dpi);
  return Rect{workArea.x + workArea.w - m - w, workArea.y + workArea.h - m - h, w, h};
}

ChatLayout LayChat(int w, int h, int dpi) {
  const int m = ScaleDip(10, dpi), bw = ScaleDip(90, dpi), bh = ScaleDip(32, dpi);
  ChatLayout l;
  l.history = {m, m, w - 2 * m, h - 3 * m - bh};
  l.input = {m, h - m - bh, w - 3 * m - bw, bh};
  l.send = {w - m - bw, h - m - bh, bw, bh};
  return l;
}

void AppendHistory(std::u16string& history, std::u16string_view entry) {
  if (history.size() > kHistoryMax) {
    size_t cut = kHistoryCut;
    // history[cut] exists because the size is above kHistoryMax, which exceeds kHistoryCut; when
    // the cut falls between a high and a low surrogate, one more unit goes.
    if (LowSurrogate(history[cut]) && HighSurrogate(history[cut - 1])) ++cut;  // no half character stays
    history.erase(0, cut);
  }
  // Two line breaks, so the entries are separated by an empty line.
  if (!history.empty()) history += u"\r\n\r\n";
  history += entry;
}

bool State::QueueLine(std::u16string_view line) {
  // A refused line is neither cut nor stored; an accepted one is cut to kLineMax units.
  if (!chatActive || lines.size() >= kQueueMax) return false;
  lines.emplace_back(Cut(line, kLineMax));
  return true;
}

void Events::Raise(Event e) {
  switch (e) {
    // The count goes up before the flag is set, so a waiter woken by the flag finds the event.
    case Event::kClosed: closed_.fetch_add(1); break;
    case Event::kEnd: end_.fetch_add(1); break;
    case Event::kChatLine: chat_.fetch_add(1); break;
    case Event::kElevation: elev_.fetch_add(1); break;
    // kNone counts nothing and wakes no one.
    case Event::kNone: return;
  }
  {
    std::lock_guard g(mu_);
    wake_ = true;
  }
  cv_.notify_one();
}

Event Events::Take() {
  // The fixed order lets a closed window win over an end press raised at the same time, and
  // exchange(0) folds any number of raises of one kind into a single event.
  if (closed_.exchange(0) > 0) return Event::kClosed;
  if (end_.exchange(0) > 0) return Event::kEnd;
  if (chat_.exchange(0) > 0) return Event::kChatLine;
  if (elev_.exchange(0) > 0) return Event::kElevation;
  return Event::kNone;
}

Event Events::Wait(int ms) {
  if (auto e = Take(); e != Event::kNone) return e;
  std::unique_lock lk(mu_);
  while (true) {
    // A negative ms counts as 0. A Raise that comes after the first Take leaves wake_ set, so
    // wait_for returns at once instead of missing it.
    const bool woken = cv_.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), [&] { return wake_; });
    // After a time-out, one last Take still returns an event whose raise came too late to wake the
    // wait.
    if (!woken) return Take();
    wake_ = false;
    // A wake whose event was already taken starts another wait with the full time.
    if (auto e = Take(); e != Event::kNone) return e;
  }
}

}  // namespace winplat::ui
