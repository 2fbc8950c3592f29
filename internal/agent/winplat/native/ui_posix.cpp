// The UI thread of the helper: the session window in its bar form and the chat window, driven by
// posted messages. Other threads change the UI state only under the UI lock and talk to the windows
// by posting; the windows and their controls belong to the UI thread alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/vdesk/paint.h"
#include "internal/agent/vdesk/ui_controls.h"
#include "internal/agent/vdesk/vdesk_window.h"
#include "internal/agent/winplat/native/native.h"
#include "internal/agent/winplat/native/ui_posix.h"
#include "internal/agent/winplat/ui_model.h"
#include "internal/base/utf8.h"

namespace winplat::ui {

namespace {

// The bar's and chat window's controls are the desktop's own.
namespace paint = vdesk::paint;
using vdesk::ui::Colour;
using vdesk::ui::Control;
using vdesk::ui::Font;
using vdesk::ui::Form;
using vdesk::ui::Kind;
using vdesk::ui::kNoteGrey;
using vdesk::ui::kTextDark;
using vdesk::ui::kTitleBlue;

// Carries the model's rect over to a control's rect, field by field.
vdesk::ui::Rect Box(const Rect& r) { return {r.x, r.y, r.w, r.h}; }

constexpr uint32_t kMsgLayout = vdesk::kWmApp + 1;
constexpr uint32_t kMsgChatAdd = vdesk::kWmApp + 2;   // lParam: a std::u16string* that the UI thread frees
constexpr uint32_t kMsgChatMode = vdesk::kWmApp + 3;  // wParam 1 start, 0 stop
constexpr uint32_t kMsgDpiChanged = 0x02E0;  // wParam: the new DPI in its high word
// Fires once a second; in bar mode each tick relays the bar, which refreshes the clock text.
constexpr uintptr_t kClockTimer = 1;
// How long zv_ui_start waits for the UI thread to report whether its windows were made.
constexpr int kStartWaitMs = 10000;
constexpr int kBorder = 1;  // the bar's thin border, on every side at every DPI
constexpr paint::Colour kBorderGrey{100, 100, 100};

// Control ids.
constexpr int kIcon = 100, kTitle = 101, kBig = 102, kMain = 103, kSmall = 104, kEnd = 105, kSecond = 106,
              kChatButton = 107, kHistory = 108, kInput = 109, kSend = 110, kShield = 111;

constexpr int kKeyTab = 0x09, kKeyEnter = 0x0D, kKeyEsc = 0x1B;

// State shared by the exported calls and the UI thread: st under lock, texts under textMu, the
// rest atomic so it can be read without either lock.
struct Shared {
  std::mutex lock;  // the UI lock, over st
  State st;
  Events events;
  std::atomic<bool> clipShared{false};
  std::atomic<vdesk::Window> bar{0}, chat{0};
  // Counts each time the chat window was shown without being the foreground window, read by
  // ChatFlashes.
  std::atomic<int> flashes{0};

  std::mutex startMu;  // one start at a time
  // Set only after a successful start, so a failed or timed-out start can be tried again.
  bool started = false;

  // What the controls show, for readers outside the UI thread.
  std::mutex textMu;
  // Keyed by window class and control id, filled by Publish on the UI thread.
  std::map<std::pair<std::string, int>, std::u16string> texts;
};

Shared& S() {
  static Shared* s = new Shared;  // lives as long as the process, as the UI thread does
  return *s;
}

// The work area: the primary monitor, as this desktop has no task bar.
Rect WorkArea() {
  // Kept when no monitor reports itself primary.
  Rect out{0, 0, 1920, 1080};
  vdesk::EnumDisplayMonitors([&](vdesk::Monitor m) {
    vdesk::Rect r;
    bool primary = false;
    if (vdesk::GetMonitorInfo(m, &r, &primary) && primary) {
      out = Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
      // Returning false stops the enumeration at the primary monitor.
      return false;
    }
    return true;
  });
  return out;
}

// Width and height become right and bottom edges: {10, 20, 100, 50} gives {10, 20, 110, 70}.
vdesk::Rect ToVdesk(const Rect& r) { return vdesk::Rect{r.x, r.y, r.x + r.w, r.y + r.h}; }

class UiThread {
 public:
  explicit UiThread(bool barOnly) : barOnly_(barOnly) {}

  // Makes the windows; false when the session window cannot be made.
  bool Create() {
    auto& s = S();
    bar_ = vdesk::CreateWindow({.cls = kBarClass, .title = "Brindlemark \u00b7 ZEPHORIN", .rect = {0, 0, 460, 300}});
    if (!bar_) return false;
    dpi_ = static_cast<int>(vdesk::GetDpiForWindow(bar_));
    // A DPI of 0 or less falls back to 96, the unscaled value.
    if (dpi_ <= 0) dpi_ = 96;
    const Rect chatRect = ChatPlacement(WorkArea(), dpi_);
    chat_ = vdesk::CreateWindow(
        {.cls = kChatClass, .title = "Chat met ZEPHORIN", .rect = ToVdesk(chatRect), .exStyle = vdesk::kExTopmost});
    MakeControls();
    s.bar = bar_;
    s.chat = chat_;
    {
      std::lock_guard g(s.lock);
      // -1 matches no mode, so the Layout below does a full layout that sizes the bar and places
      // it topmost.
      s.st.laidOut = -1;
    }
    Layout();
    // In bar-only mode the bar stays hidden here and first shows from a full layout in bar mode.
    if (!barOnly_) vdesk::ShowWindow(bar_, true);
    vdesk::SetTimer(bar_, kClockTimer, 1000);
    // Publishes once before any message arrives, so readers see the initial texts.
    Publish();
    return true;
  }

  void Run() {
    vdesk::Msg m;
    while (vdesk::GetMessage(&m)) {
      Handle(m);
      // Publishing after every message keeps the copied texts in step with the controls.
      Publish();
    }
  }

 private:
  static Control Make(int id, Kind kind, std::u16string_view text, Font font, bool visible = true,
                      Colour colour = kTextDark) {
    Control c;
    c.id = id;
    c.kind = kind;
    c.text = std::u16string(text);
    c.font = font;
    c.visible = visible;
    c.colour = colour;
    // Only buttons and edits take focus through Tab or a click.
    c.tabStop = kind == Kind::kButton || kind == Kind::kEdit;
    return c;
  }

  void MakeControls() {
    const Font normal{15, 400};
    bar_form_.Add(Make(kIcon, Kind::kIcon, u"", normal));
    bar_form_.Add(Make(kTitle, Kind::kStatic, u"ZEPHORIN \u00b7 hulp op afstand", {17, 600}, false, kTitleBlue));
    bar_form_.Add(Make(kBig, Kind::kStatic, u"", {40, 700}, false));
    std::u16string main;
    {
      std::lock_guard g(S().lock);
      main = S().st.mainText;
    }
    bar_form_.Add(Make(kMain, Kind::kStatic, main, normal));
    bar_form_.Add(Make(kSmall, Kind::kStatic, u"", {13, 400}, false, kNoteGrey));
    bar_form_.Add(Make(kEnd, Kind::kButton, u"Be\u00ebindigen", normal));
    bar_form_.Add(Make(kSecond, Kind::kButton, u"", normal, false));
    bar_form_.Add(Make(kChatButton, Kind::kButton, u"Chat", normal, false));
    bar_form_.Add(Make(kShield, Kind::kButton, u"", normal, false));
    chat_form_.Add(Make(kHistory, Kind::kHistory, u"", normal)).tabStop = false;
    chat_form_.Add(Make(kInput, Kind::kEdit, u"", normal)).limit = kLineMax;
    // The default button lets Enter in the input send the line.
    chat_form_.Add(Make(kSend, Kind::kButton, u"Sturen", normal)).isDefault = true;
    LayChatChildren();
  }

  void Handle(const vdesk::Msg& m) {
    switch (m.message) {
      case kMsgLayout: Layout(); return;
      case vdesk::kWmTimer: {
        bool bar;
        {
          std::lock_guard g(S().lock);
          bar = S().st.mode == kModeBar;
        }
        if (bar) Layout();
        return;
      }
      case kMsgChatAdd: {
        // Ownership of the posted string passes here, so it is freed on every path, including when
        // chat has stopped or the pointer is null.
        std::unique_ptr<std::u16string> text(reinterpret_cast<std::u16string*>(m.lParam));
        bool active;
        {
          std::lock_guard g(S().lock);
          active = S().st.chatActive;
        }
        // Lines that arrive after the chat was stopped are dropped.
        if (active && text) {
          AppendToHistory(*text);
          // Shown without activation, so the remote text does not take the keyboard away from the
          // user.
          ShowChat(false);
        }
        return;
      }
      case kMsgChatMode: ChatMode(m.wParam != 0); return;
      // The DPI sits in the high word: a wParam of 0x00780078 gives 120.
      case kMsgDpiChanged: DpiChanged(static_cast<int>((m.wParam >> 16) & 0xFFFF)); return;
      case vdesk::kWmPaint: Paint(m.window); return;
      // Client coordinates, x in the low word and y in the high word.
      case vdesk::kWmLButtonDown: Click(m.window, static_cast<int>(m.lParam & 0xFFFF), static_cast<int>((m.lParam >> 16) & 0xFFFF)); return;
      case vdesk::kWmKeyDown: Key(m.window, static_cast<int>(m.wParam)); return;
      case vdesk::kWmChar: Char(m.window, static_cast<char16_t>(m.wParam)); return;
      default: return;
    }
  }

  // The bar, in bar-only mode the only form of the session window.
  void Layout() {
    auto& s = S();
    std::u16string name, note;
    int mode, laidOut;
    uint64_t start;
    bool chat;
    const uint64_t now = vdesk::GetTickCount64();
    {
      std::lock_guard g(s.lock);
      mode = s.st.mode;
      laidOut = s.st.laidOut;
      name = s.st.name;
      note = std::u16string(s.st.NoteAt(now));
      start = s.st.clockStart;
      chat = s.st.chatActive;
    }
    // Outside bar mode the bar hides and laidOut records that mode, so a return to bar mode takes
    // the full layout path.
    if (mode != kModeBar) {
      if (vdesk::GetWindowInfo(bar_).value_or(vdesk::WindowInfo{}).visible) vdesk::ShowWindow(bar_, false);
      std::lock_guard g(s.lock);
      s.st.laidOut = mode;
      return;
    }
    // The width is settled at a full layout; the height follows the text, so that a long note wraps onto
    // lines of its own inside the bar instead of being cut off.
    const auto text = BarText(name, ClockText(now - start), note, s.clipShared.load());
    // The width is recomputed only on a full layout; otherwise the previous width stays, so
    // clipShared or chat changes widen or narrow the bar only once laidOut has been reset.
    const int clientW = laidOut != kModeBar ? BarClient(dpi_, s.clipShared.load(), chat).w : clientW_;
    const Control* main = bar_form_.Find(kMain);
    const int textH = vdesk::ui::TextHeight(text, main->font, LayBar(clientW, dpi_, chat).text.w, dpi_);
    const Rect work = WorkArea();
    // The height never exceeds the work area less the top and bottom border.
    const int clientH = std::min(BarClientHeight(dpi_, textH), work.h - 2 * kBorder);
    // The window is moved only on a full layout or when the size changed; only a full layout
    // raises it topmost and shows it.
    if (laidOut != kModeBar || clientW != clientW_ || clientH != clientH_) {
      const int w = clientW + 2 * kBorder, h = clientH + 2 * kBorder;
      const Rect at = BarPlacement(work, w, h);
      vdesk::SetWindowPos(bar_, ToVdesk(at), laidOut != kModeBar ? vdesk::kPosTopmost | vdesk::kPosShow : 0);
      clientW_ = clientW;
      clientH_ = clientH;
      std::lock_guard g(s.lock);
      s.st.laidOut = kModeBar;
    }
    const auto l = LayBar(clientW_, dpi_, chat, textH);
    bar_form_.Place(kIcon, Box(l.icon));
    // Hidden again on every layout, so the bar form shows only the icon, text, chat button and end
    // button.
    for (int id : {kTitle, kBig, kSmall, kSecond, kShield}) bar_form_.Show(id, false);
    bar_form_.SetText(kMain, text);
    bar_form_.Place(kMain, Box(l.text));
    bar_form_.Place(kChatButton, Box(l.chat));
    bar_form_.Show(kChatButton, l.chatShown);
    bar_form_.Place(kEnd, Box(l.end));
    vdesk::InvalidateWindow(bar_);
  }

  // Fonts follow the DPI at painting; the windows take their new sizes from a full layout.
  void DpiChanged(int dpi) {
    if (dpi <= 0) return;
    dpi_ = dpi;
    // A hidden chat window is not moved here; ShowChat places it when it next appears.
    if (vdesk::GetWindowInfo(chat_).value_or(vdesk::WindowInfo{}).visible) {
      vdesk::SetWindowPos(chat_, ToVdesk(ChatPlacement(WorkArea(), dpi_)), 0);
    }
    // The children are laid out from the chat window's current rect, which is the new one only if
    // it was moved above.
    LayChatChildren();
    {
      std::lock_guard g(S().lock);
      S().st.laidOut = -1;
    }
    Layout();
    vdesk::InvalidateWindow(chat_);
  }

  void LayChatChildren() {
    const auto info = vdesk::GetWindowInfo(chat_);
    if (!info) return;
    const int w = info->rect.right - info->rect.left, h = info->rect.bottom - info->rect.top;
    const auto l = LayChat(w, h, dpi_);
    chat_form_.Place(kHistory, Box(l.history));
    chat_form_.Place(kInput, Box(l.input));
    chat_form_.Place(kSend, Box(l.send));
  }

  void ChatMode(bool on) {
    if (on) {
      std::u16string title;
      {
        std::lock_guard g(S().lock);
        title = S().st.chatTitle;
      }
      vdesk::SetWindowText(chat_, base::FromUTF16(title));
    } else {
      vdesk::ShowWindow(chat_, false);
    }
    // Starting and stopping both clear the history and input, so a new chat never shows the
    // previous one.
    chat_form_.SetText(kHistory, u"");
    chat_form_.SetText(kInput, u"");
    history_.clear();
    vdesk::InvalidateWindow(chat_);
    {
      std::lock_guard g(S().lock);
      // The bar's chat button depends on the chat state, so a full layout is forced.
      S().st.laidOut = -1;
    }
    Layout();
  }

  void AppendToHistory(std::u16string_view entry) {
    AppendHistory(history_, entry);
    chat_form_.SetText(kHistory, history_);
    vdesk::InvalidateWindow(chat_);
  }

  // From hidden, the chat window first goes to the bottom right of the work area.
  void ShowChat(bool activate) {
    const auto info = vdesk::GetWindowInfo(chat_);
    if (!info) return;
    if (!info->visible) {
      vdesk::SetWindowPos(chat_, ToVdesk(ChatPlacement(WorkArea(), dpi_)), 0);
      LayChatChildren();
    }
    if (activate) {
      vdesk::SetWindowPos(chat_, std::nullopt, vdesk::kPosTop | vdesk::kPosShow);
      vdesk::SetForegroundWindow(chat_);
      chat_form_.SetFocus(kInput);
    } else {
      vdesk::SetWindowPos(chat_, std::nullopt, vdesk::kPosShow);
      // A show that leaves another window in front counts as a flash for ChatFlashes.
      if (vdesk::GetForegroundWindow() != chat_) S().flashes.fetch_add(1);
    }
    vdesk::InvalidateWindow(chat_);
  }

  void Send() {
    // Input longer than kLineMax is cut; an empty line sends nothing.
    const std::u16string line = Cut(chat_form_.Find(kInput)->text, kLineMax);
    if (line.empty()) return;
    bool queued;
    {
      std::lock_guard g(S().lock);
      // QueueLine runs under the UI lock, as zv_ui_chat_take pops from the same queue.
      queued = S().st.QueueLine(line);
    }
    if (!queued) return;  // the text stays in the input
    chat_form_.SetText(kInput, u"");
    AppendToHistory(u"U: " + line);
    // Raised only after the line is queued, so a waiter woken by kChatLine finds it with
    // zv_ui_chat_take.
    S().events.Raise(Event::kChatLine);
  }

  // Messages for any other window give null and are ignored by the handlers.
  Form* FormOf(vdesk::Window w) { return w == bar_ ? &bar_form_ : w == chat_ ? &chat_form_ : nullptr; }

  void Command(vdesk::Window w, int id) {
    if (w == bar_) {
      int mode;
      {
        std::lock_guard g(S().lock);
        mode = S().st.mode;
      }
      // Bar buttons do nothing outside bar mode.
      if (mode != kModeBar) return;
      if (id == kEnd) S().events.Raise(Event::kEnd);
      if (id == kChatButton) ShowChat(true);
    } else if (w == chat_ && id == kSend) {
      Send();
    }
  }

  void Click(vdesk::Window w, int x, int y) {
    Form* f = FormOf(w);
    if (!f) return;
    if (w == bar_) {
      // The bar's controls are laid out inside the border, so a click at (1, 1) lands on control
      // position (0, 0).
      x -= kBorder;
      y -= kBorder;
    }
    Control* c = f->HitTest(x, y);
    if (!c) return;
    if (c->tabStop) f->SetFocus(c->id);
    vdesk::InvalidateWindow(w);
    if (c->kind == Kind::kButton) Command(w, c->id);
  }

  // Dialog keys: Tab moves the focus, Enter presses the default button, Esc hides the chat window.
  void Key(vdesk::Window w, int vk) {
    Form* f = FormOf(w);
    if (!f) return;
    if (vk == kKeyTab) {
      f->SetFocus(f->NextTabStop());
      vdesk::InvalidateWindow(w);
    } else if (vk == kKeyEnter) {
      // A focused button wins; otherwise the form's default button, where 0 means none.
      const Control* focused = f->Find(f->Focus());
      if (focused && focused->kind == Kind::kButton) {
        Command(w, focused->id);
      } else if (int def = f->DefaultButton()) {
        Command(w, def);
      }
    } else if (vk == kKeyEsc && w == chat_) {
      // Esc only hides the chat window; the chat stays active and its history is kept.
      vdesk::ShowWindow(chat_, false);
    }
  }

  void Char(vdesk::Window w, char16_t unit) {
    Form* f = FormOf(w);
    if (!f || unit < 0x20) return;  // control characters are keys, handled by Key
    // Repaints only when typing changed the focused control.
    if (f->Type(std::u16string_view(&unit, 1))) vdesk::InvalidateWindow(w);
  }

  void Paint(vdesk::Window w) {
    if (w == bar_) {
      // Nothing is painted before the first bar layout has set a client size.
      if (clientW_ <= 0 || clientH_ <= 0) return;
      paint::Canvas cv(clientW_ + 2 * kBorder, clientH_ + 2 * kBorder);
      // The grey fill stays visible only as the border frame, because the form is painted inset by
      // kBorder on every side.
      cv.Fill(kBorderGrey);
      bar_form_.Paint(cv, kBorder, kBorder, clientW_, clientH_, dpi_, 3);
      vdesk::PresentSurface(bar_, cv.Data(), cv.Width(), cv.Height(), cv.Pitch());
    } else if (w == chat_) {
      const auto info = vdesk::GetWindowInfo(chat_);
      if (!info) return;
      const int W = info->rect.right - info->rect.left, H = info->rect.bottom - info->rect.top;
      if (W <= 0 || H <= 0) return;
      paint::Canvas cv(W, H);
      chat_form_.Paint(cv, 0, 0, W, H, dpi_, 0);
      vdesk::PresentSurface(chat_, cv.Data(), cv.Width(), cv.Height(), cv.Pitch());
    }
  }

  // Copies what the controls show for readers on other threads.
  void Publish() {
    auto& s = S();
    std::lock_guard g(s.textMu);
    auto put = [&](const char* cls, int id, const std::u16string& t) {
      auto& slot = s.texts[{cls, id}];
      // Assigned only on change, so unchanged texts are not copied again on every message.
      if (slot != t) slot = t;
    };
    for (const auto& c : bar_form_.Controls()) put(kBarClass, c.id, c.text);
    for (const auto& c : chat_form_.Controls()) put(kChatClass, c.id, c.text);
  }

  const bool barOnly_;
  vdesk::Window bar_ = 0, chat_ = 0;
  int dpi_ = 96;
  int clientW_ = 0, clientH_ = 0;
  Form bar_form_, chat_form_;
  std::u16string history_;
};

void Post(vdesk::Window w, uint32_t msg, uintptr_t wp = 0, intptr_t lp = 0) {
  // Messages to a window not yet made (0) are dropped.
  if (w) vdesk::PostMessage(w, msg, wp, lp);
}

}  // namespace

std::optional<std::string> ControlText(std::string_view cls, int id) {
  auto& s = S();
  std::lock_guard g(s.textMu);
  auto it = s.texts.find({std::string(cls), id});
  if (it == s.texts.end()) return std::nullopt;
  // Converted to UTF-8 outside the UI thread, from the copy Publish left.
  return base::FromUTF16(it->second);
}

int ChatFlashes() { return S().flashes.load(); }

vdesk::Window BarWindow() { return S().bar.load(); }
vdesk::Window ChatWindow() { return S().chat.load(); }

}  // namespace winplat::ui

using namespace winplat::ui;

extern "C" int zv_ui_start(int bar_only) {
  auto& s = S();
  // Serialises starts; a call after a successful start returns 0 without a second thread.
  std::lock_guard sg(s.startMu);
  if (s.started) return 0;
  {
    std::lock_guard g(s.lock);
    // Set before the thread starts so MakeControls reads the connecting text for the main control.
    s.st.barOnly = bar_only != 0;
    s.st.mode = kModeIdle;
    s.st.mainText = std::u16string(kConnecting);
  }
  struct Start {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ok = false;
  };
  // Shared with the detached thread so the Start record outlives this call if the wait times out.
  auto start = std::make_shared<Start>();
  try {
    std::thread([start, barOnly = bar_only != 0] {
      UiThread t(barOnly);
      const bool ok = t.Create();
      {
        std::lock_guard g(start->mu);
        start->done = true;
        start->ok = ok;
      }
      start->cv.notify_all();
      // The message loop runs only after the windows were made; on failure the thread ends.
      if (ok) t.Run();
    }).detach();
  } catch (...) {
    return -1;
  }
  std::unique_lock lk(start->mu);
  // On timeout done and ok stay false, so the call returns -2 and started stays false.
  start->cv.wait_for(lk, std::chrono::milliseconds(kStartWaitMs), [&] { return start->done; });
  if (!start->ok) return -2;
  s.started = true;
  return 0;
}

extern "C" void zv_ui_session(const char16_t* name) {
  auto& s = S();
  {
    std::lock_guard g(s.lock);
    s.st.mode = kModeBar;
    s.st.name = Cut(FromNative(name), kNameMax);
    // Each new session restarts the bar's clock from zero.
    s.st.clockStart = vdesk::GetTickCount64();
  }
  Post(s.bar, kMsgLayout);
}

extern "C" void zv_ui_note(const char16_t* text) {
  auto& s = S();
  {
    std::lock_guard g(s.lock);
    s.st.note = Cut(FromNative(text), kNoteMax);
    // The note is kept with an expiry kNoteMs from now.
    s.st.noteUntil = vdesk::GetTickCount64() + kNoteMs;
  }
  Post(s.bar, kMsgLayout);
}

extern "C" void zv_ui_ended(const char16_t*) {
  // The session window is only ever the bar: it hides, and shows no text.
  auto& s = S();
  {
    std::lock_guard g(s.lock);
    s.st.mode = kModeIdle;
    s.st.laidOut = kModeIdle;
  }
  // Hides at once from the caller's thread; the posted layout then finds idle mode and records it
  // again.
  if (auto w = s.bar.load()) vdesk::ShowWindow(w, false);
  Post(s.bar, kMsgLayout);
}

// Read at layout, so the change shows on the bar's next full layout.
extern "C" void zv_ui_clip_shared(int on) { S().clipShared = on != 0; }

extern "C" void zv_ui_chat_start(const char16_t* title) {
  auto& s = S();
  {
    std::lock_guard g(s.lock);
    s.st.chatActive = true;
    // The line queue is cleared on start and stop, so no line from an earlier chat can be taken.
    s.st.lines.clear();
    s.st.chatTitle = Cut(FromNative(title), kTitleMax);
  }
  Post(s.bar, kMsgChatMode, 1);
}

extern "C" void zv_ui_chat_add(const char16_t* text) {
  auto& s = S();
  const auto w = s.chat.load();
  if (!w) return;
  // The UI thread frees the copy; if posting fails it is freed here instead.
  auto* copy = new std::u16string(Cut(FromNative(text), kRemoteMax));
  if (!vdesk::PostMessage(w, kMsgChatAdd, 0, reinterpret_cast<intptr_t>(copy))) delete copy;
}

extern "C" void zv_ui_chat_stop(void) {
  auto& s = S();
  {
    std::lock_guard g(s.lock);
    s.st.chatActive = false;
    s.st.lines.clear();
  }
  Post(s.bar, kMsgChatMode, 0);
}

// Returns 1 with a line, 0 with no line or no usable buffer. The line is cut to size - 1 units
// plus a terminator: size 4 with "hello" gives "hel" and 0.
extern "C" int zv_ui_chat_take(char16_t* buf, int size) {
  if (!buf || size <= 0) return 0;
  auto& s = S();
  std::u16string line;
  {
    std::lock_guard g(s.lock);
    if (s.st.lines.empty()) return 0;
    line = std::move(s.st.lines.front());
    s.st.lines.pop_front();
  }
  line = Cut(line, static_cast<size_t>(size - 1));
  std::copy(line.begin(), line.end(), buf);
  buf[line.size()] = 0;
  return 1;
}

// Blocks up to ms on the shared events and returns what Wait gives as an int.
extern "C" int zv_ui_wait_event(int ms) { return static_cast<int>(S().events.Wait(ms)); }
