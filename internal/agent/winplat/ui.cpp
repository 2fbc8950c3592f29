// The module's side of the session bar and the chat window: the helper's operations become native
// calls, and the UI thread's events become the queues that the helper forwards.
#include <fmt/format.h>

#include <array>

#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/platform.h"
#include "internal/agent/winplat/ui_model.h"
#include "internal/agent/winplat/wstr.h"
#include "internal/base/thread.h"
#include "internal/base/utf8.h"

namespace winplat {

namespace {
// How long each zv_ui_wait_event may block, so uiEvents notices a stop request at most about a
// second late.
constexpr int kEventSliceMs = 1000;
}  // namespace

base::Status Platform::StartBarUI() { return startUI(true); }

// uiMu_ is held throughout, so two concurrent starts cannot both create the native UI; a start
// after a successful one returns success and keeps the first mode.
base::Status Platform::startUI(bool barOnly) {
  std::lock_guard g(uiMu_);
  if (uiOn_) return {};
  if (int code = zv_ui_start(barOnly ? 1 : 0); code != 0) {
    return base::Fail(fmt::format("venster niet te maken ({})", code));
  }
  // The channels exist before the thread starts because uiEvents copies them once at its start;
  // the chat queue holds kQueueMax lines and each signal channel holds one.
  chatIn_ = std::make_shared<agent::Chan<std::string>>(ui::kQueueMax);
  endCh_ = std::make_shared<agent::Chan<agent::Signal>>(1);
  closeCh_ = std::make_shared<agent::Chan<agent::Signal>>(1);
  elevCh_ = std::make_shared<agent::Chan<agent::Signal>>(1);
  // Without the thread that forwards its events the bar's end button would do nothing: no bar then (the
  // windows stay hidden), and a later start tries again.
  auto t = base::StartThread([this](std::stop_token st) { uiEvents(st); });
  if (!t) {
    chatIn_.reset();
    endCh_.reset();
    closeCh_.reset();
    elevCh_.reset();
    return base::Fail(fmt::format("venster niet te maken: taak niet te starten: {}", t.error().Text()));
  }
  // uiOn_ is set only once the native UI and the thread are both up, so after either failure every
  // operation guarded by ui() stays a no-op.
  uiOn_ = true;
  uiBar_ = barOnly;
  uiTask_ = std::move(*t);
  return {};
}

bool Platform::ui() {
  std::lock_guard g(uiMu_);
  return uiOn_;
}

void Platform::ShowBar(std::string_view name) {
  if (ui()) zv_ui_session(wstr(name).get());
}

void Platform::FileNote(std::string_view text) {
  if (ui()) zv_ui_note(wstr(text).get());
}

void Platform::SessionEnded(std::string_view reason) {
  if (!ui()) return;
  auto text = fmt::format("De sessie is beëindigd ({}). ZEPHORIN kan niet meer meekijken.", reason);
  zv_ui_ended(wstr(text).get());
}

void Platform::ChatStart(std::string_view name) {
  if (!ui()) return;
  {
    std::lock_guard g(uiMu_);
    // Kept for ChatShow, which heads each partner message with this name.
    chatWho_ = std::string(name);
  }
  zv_ui_chat_start(wstr(fmt::format("Chat met {}", name)).get());
}

void Platform::ChatShow(std::string_view text) {
  if (!ui()) return;
  std::string entry;
  {
    std::lock_guard g(uiMu_);
    entry = chatWho_;
  }
  // A message becomes the name and a colon on its own line, then the text with every LF turned
  // into CR LF: "a\nb" from Ans gives "Ans:\r\na\r\nb".
  entry += ":\r\n";
  for (char c : text) {
    if (c == '\n') entry += '\r';
    entry += c;
  }
  zv_ui_chat_add(wstr(entry).get());
}

void Platform::ChatStop() {
  if (ui()) zv_ui_chat_stop();
}

// An empty receiver until StartBarUI succeeds; afterwards every call shares the one channel.
agent::Receiver<std::string> Platform::ChatInput() {
  std::lock_guard g(uiMu_);
  return chatIn_ ? agent::Receiver<std::string>(chatIn_) : agent::Receiver<std::string>();
}

agent::Receiver<agent::Signal> Platform::EndRequests() {
  std::lock_guard g(uiMu_);
  return endCh_ ? agent::Receiver<agent::Signal>(endCh_) : agent::Receiver<agent::Signal>();
}

void Platform::SetClipShared(bool on) { zv_ui_clip_shared(on ? 1 : 0); }

void Platform::uiEvents(std::stop_token st) {
  // Copies taken once under the lock, so the loop then uses them without locking.
  std::shared_ptr<agent::Chan<agent::Signal>> end, closed, elev;
  {
    std::lock_guard g(uiMu_);
    end = endCh_;
    closed = closeCh_;
    elev = elevCh_;
  }
  while (!st.stop_requested()) {
    // The numbers are ui::Event's: 1 end, 2 closed, 3 chat line, 4 elevation; a time-out returns
    // none and the loop goes round to check the stop token.
    switch (zv_ui_wait_event(kEventSliceMs)) {
      case 1: end->TrySend({}); break;
      case 2: closed->TrySend({}); break;
      case 3: takeChat(); break;
      case 4: elev->TrySend({}); break;
      default: break;
    }
  }
}

void Platform::takeChat() {
  std::shared_ptr<agent::Chan<std::string>> in;
  {
    std::lock_guard g(uiMu_);
    in = chatIn_;
  }
  // One unit more than kLineMax leaves room for the terminating NUL after a line of full length.
  std::array<char16_t, ui::kLineMax + 1> buf{};
  // Drains every waiting line at once, because several typed lines can arrive as a single
  // chat-line event.
  while (zv_ui_chat_take(buf.data(), static_cast<int>(buf.size())) == 1) {
    in->TrySend(base::FromUTF16(ui::FromNative(buf.data())));  // dropped when eight wait
  }
}

}  // namespace winplat
