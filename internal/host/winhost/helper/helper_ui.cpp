/*
 * Gives the helper two desktop sides behind the same calls. desktopUI hands each call to the
 * platform and adds a stdout line only when a chat line is shown or the privacy screen changes.
 * headlessUI keeps no window: it records each call in one State under its mutex and, apart from
 * drawing, prints a line for most of them, so tests can check either. When no clipboard is given,
 * headlessUI keeps items in memoryClipboard.
 */
#include "internal/host/winhost/helper/helper_ui.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "internal/agent/winplat/platform.h"

namespace winhost {
namespace {

// One item in memory with a sequence number that moves with every write.
class memoryClipboard final : public agent::Clipboard {
 public:
  // Starts at 1 and rises by one with each Write, so a changed value tells that a new item
  // arrived.
  uint32_t Seq() override {
    std::lock_guard lk(mu_);
    return seq_;
  }
  base::Result<std::optional<agent::ClipData>> Read() override {
    std::lock_guard lk(mu_);
    // Nothing until the first Write.
    return item_;
  }
  base::Status Write(const agent::ClipData& item) override {
    {
      std::lock_guard lk(mu_);
      item_ = item;
      seq_++;
    }
    // Printed after the lock is released, so a slow stdout never holds up readers of the item.
    std::fputs("klembord: nieuw item\n", stdout);
    std::fflush(stdout);
    return {};
  }

 private:
  std::mutex mu_;
  std::optional<agent::ClipData> item_;
  uint32_t seq_ = 1;
};

// Flushing after every line makes each line leave whole and in order, even when several threads
// call this.
void say(std::string_view line) {
  fmt::print(stdout, "{}\n", line);
  std::fflush(stdout);
}

}  // namespace

desktopUI::desktopUI(winplat::Platform& desk, std::shared_ptr<agent::Clipboard> clipboard)
    : desk_(desk), clip_(std::move(clipboard)) {}

base::Status desktopUI::StartBarUI() { return desk_.StartBarUI(); }
void desktopUI::ShowBar(std::string_view text) { desk_.ShowBar(text); }
void desktopUI::FileNote(std::string_view text) { desk_.FileNote(text); }
void desktopUI::SessionEnded(std::string_view reason) { desk_.SessionEnded(reason); }
void desktopUI::ChatStart(std::string_view partner) { desk_.ChatStart(partner); }
void desktopUI::ChatShow(std::string_view text) {
  desk_.ChatShow(text);
  // Drawing calls print nothing; of the chat calls, only this one prints, so an hour of pen use
  // adds no line.
  say("chat: regel van de medewerker getoond");
}
void desktopUI::ChatStop() { desk_.ChatStop(); }
agent::Receiver<std::string> desktopUI::ChatInput() { return desk_.ChatInput(); }
agent::Receiver<agent::Signal> desktopUI::EndRequests() { return desk_.EndRequests(); }
void desktopUI::SetClipShared(bool on) { desk_.SetClipShared(on); }

base::Status desktopUI::PrivacyScreen(bool on) {
  auto st = desk_.PrivacyScreen(on);
  // The line is printed only when the platform accepted the change.
  if (st) say(on ? "privacyscherm aan" : "privacyscherm uit");
  return st;
}

void desktopUI::DrawPoint(int x, int y, int colour) { desk_.Overlay()->DrawPoint(x, y, colour); }

void desktopUI::DrawLine(std::span<const int64_t> pts, int colour) {
  std::vector<int> xy;
  xy.reserve(pts.size());
  // Each coordinate is clamped before narrowing, e.g. 5000000000 becomes 2147483647 instead of
  // wrapping.
  for (int64_t v : pts) xy.push_back(static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)));
  desk_.Overlay()->DrawLine(xy, colour);
}

void desktopUI::DrawClear() { desk_.Overlay()->DrawClear(); }

// A null clipboard gets an in-memory one, so Clipboard() always has an item store.
headlessUI::headlessUI(std::shared_ptr<agent::Clipboard> clipboard)
    : clip_(clipboard ? std::move(clipboard) : std::make_shared<memoryClipboard>()) {}

base::Status headlessUI::StartBarUI() {
  {
    std::lock_guard lk(mu_);
    // Counted before the failure check, so failed attempts count as starts too.
    st_.barStarts++;
    if (failBar_) return base::Fail("sessievenster niet te maken");
    st_.barStarted = true;
  }
  say("sessievenster gestart (zonder scherm)");
  return {};
}

void headlessUI::ShowBar(std::string_view text) {
  {
    std::lock_guard lk(mu_);
    st_.barShown = true;
    st_.barText = text;
  }
  say(fmt::format("sessiebalk getoond: {}", text));
}

void headlessUI::FileNote(std::string_view text) {
  {
    std::lock_guard lk(mu_);
    st_.note = text;
  }
  say(fmt::format("sessiebalk melding: {}", text));
}

void headlessUI::SessionEnded(std::string_view reason) {
  {
    std::lock_guard lk(mu_);
    st_.barShown = false;
    st_.chatOpen = false;
  }
  say(reason.empty() ? std::string("sessiebalk verborgen") : fmt::format("sessiebalk verborgen: {}", reason));
}

void headlessUI::ChatStart(std::string_view partner) {
  {
    std::lock_guard lk(mu_);
    st_.chatOpen = true;
    st_.partner = partner;
  }
  say(fmt::format("chat geopend met {}", partner));
}

void headlessUI::ChatShow(std::string_view text) {
  {
    std::lock_guard lk(mu_);
    st_.chatLines.emplace_back(text);
  }
  say("chat: regel van de medewerker getoond");
}

void headlessUI::ChatStop() {
  {
    std::lock_guard lk(mu_);
    st_.chatOpen = false;
  }
  say("chat gesloten");
}

agent::Receiver<std::string> headlessUI::ChatInput() { return agent::Receiver<std::string>(chatIn_); }
agent::Receiver<agent::Signal> headlessUI::EndRequests() { return agent::Receiver<agent::Signal>(endCh_); }

void headlessUI::SetClipShared(bool on) {
  {
    std::lock_guard lk(mu_);
    // Setting the same value again changes nothing and prints no line.
    if (st_.clipShared == on) return;
    st_.clipShared = on;
  }
  say(on ? "klembord gedeeld" : "klembord niet meer gedeeld");
}

base::Status headlessUI::PrivacyScreen(bool on) {
  {
    std::lock_guard lk(mu_);
    // Switching on fails unless allowed; switching off always succeeds.
    if (on && !allowPrivacy_) return base::Fail("privacymodus lukt niet (-1)");
    if (st_.privacy == on) return {};
    st_.privacy = on;
  }
  say(on ? "privacyscherm aan" : "privacyscherm uit");
  return {};
}

// Only recorded in State; drawing prints nothing.
void headlessUI::DrawPoint(int, int, int) {
  std::lock_guard lk(mu_);
  st_.ring = true;
}

void headlessUI::DrawLine(std::span<const int64_t>, int) {
  std::lock_guard lk(mu_);
  st_.strokes++;
}

void headlessUI::DrawClear() {
  std::lock_guard lk(mu_);
  st_.strokes = 0;
  st_.ring = false;
}

void headlessUI::PressEnd() { endCh_->TrySend(agent::Signal{}); }
void headlessUI::TypeChat(std::string line) { chatIn_->TrySend(std::move(line)); }

void headlessUI::FailBar(bool fail) {
  std::lock_guard lk(mu_);
  failBar_ = fail;
}

void headlessUI::AllowPrivacy(bool allow) {
  std::lock_guard lk(mu_);
  allowPrivacy_ = allow;
}

// A copy taken under the lock, so the caller reads a consistent snapshot.
headlessUI::State headlessUI::state() {
  std::lock_guard lk(mu_);
  return st_;
}

}  // namespace winhost
