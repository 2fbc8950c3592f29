#include "internal/host/winhost/helper_ui.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

namespace winhost {
namespace {

// One item in memory with a sequence number that moves with every write.
class memoryClipboard final : public agent::Clipboard {
 public:
  // Starts at 1 and goes up on every Write, even one with the same content, so a caller that keeps
  // the last value it saw can tell a write happened.
  uint32_t Seq() override {
    std::lock_guard lk(mu_);
    return seq_;
  }
  base::Result<std::optional<agent::ClipData>> Read() override {
    std::lock_guard lk(mu_);
    // Holds no item until the first Write; this read never fails.
    return item_;
  }
  base::Status Write(const agent::ClipData& item) override {
    {
      std::lock_guard lk(mu_);
      item_ = item;
      seq_++;
    }
    // Printed after the lock is released, so Seq and Read do not wait on stdout.
    std::fputs("klembord: nieuw item\n", stdout);
    std::fflush(stdout);
    return {};
  }

 private:
  std::mutex mu_;
  std::optional<agent::ClipData> item_;
  uint32_t seq_ = 1;
};

}  // namespace

headlessUI::headlessUI(std::shared_ptr<agent::Clipboard> clipboard)
    : clip_(clipboard ? std::move(clipboard) : std::make_shared<memoryClipboard>()) {}

void headlessUI::say(std::string_view line) {
  fmt::print(stdout, "{}\n", line);
  // Flushed per line so the output appears at once even when stdout is buffered, as it is on a
  // pipe.
  std::fflush(stdout);
}

base::Status headlessUI::StartBarUI() {
  {
    std::lock_guard lk(mu_);
    // Counts every attempt, the refused ones too; barStarted stays false when FailBar asked for a
    // failure.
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
    // Only the bar and chat flags are reset; barText, note and chatLines keep their last values.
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
    // Lines pile up across chats, since ChatStop does not clear them; the printed line leaves the
    // text out.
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

// Receivers over the channels that TypeChat and PressEnd send on.
agent::Receiver<std::string> headlessUI::ChatInput() { return agent::Receiver<std::string>(chatIn_); }
agent::Receiver<agent::Signal> headlessUI::EndRequests() { return agent::Receiver<agent::Signal>(endCh_); }

void headlessUI::SetClipShared(bool on) {
  {
    std::lock_guard lk(mu_);
    // Prints only on a change, so setting the same value twice gives one line.
    if (st_.clipShared == on) return;
    st_.clipShared = on;
  }
  say(on ? "klembord gedeeld" : "klembord niet meer gedeeld");
}

base::Status headlessUI::PrivacyScreen(bool on) {
  {
    std::lock_guard lk(mu_);
    // Checked before the no-change shortcut: turning it on while not allowed fails even when it is
    // already on, and turning it off always succeeds.
    if (on && !allowPrivacy_) return base::Fail("privacymodus lukt niet (-1)");
    if (st_.privacy == on) return {};
    st_.privacy = on;
  }
  say(on ? "privacyscherm aan" : "privacyscherm uit");
  return {};
}

void headlessUI::DrawPoint(int x, int y, int colour) {
  {
    std::lock_guard lk(mu_);
    st_.ring = true;
  }
  say(fmt::format("aanwijzer op {},{} (kleur {})", x, y, colour));
}

void headlessUI::DrawLine(std::span<const int64_t> pts, int colour) {
  {
    std::lock_guard lk(mu_);
    st_.strokes++;
  }
  // Two values per point: 6 values print as 3 points, and a trailing odd value is not counted.
  say(fmt::format("lijn van {} punten (kleur {})", pts.size() / 2, colour));
}

void headlessUI::DrawClear() {
  {
    std::lock_guard lk(mu_);
    st_.strokes = 0;
    st_.ring = false;
  }
  say("tekening gewist");
}

void headlessUI::PressEnd() { endCh_->TrySend(agent::Signal{}); }
void headlessUI::TypeChat(std::string line) { chatIn_->TrySend(std::move(line)); }

// Makes each later StartBarUI fail until it is called again with false.
void headlessUI::FailBar(bool fail) {
  std::lock_guard lk(mu_);
  failBar_ = fail;
}

void headlessUI::AllowPrivacy(bool allow) {
  std::lock_guard lk(mu_);
  allowPrivacy_ = allow;
}

headlessUI::State headlessUI::state() {
  std::lock_guard lk(mu_);
  // A copy taken under the lock, so the caller sees all fields from one moment.
  return st_;
}

}  // namespace winhost
