// The portable part of the session bar and the chat window: text limits in UTF-16 units, the bar's
// and the chat window's geometry, the clock and bar texts, the chat history, the typed-line queue
// and the event counters with their wake event. The UI thread (ui_native.cpp) draws what these give.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace winplat::ui {

// Limits in UTF-16 units.
inline constexpr size_t kNameMax = 299;
inline constexpr size_t kMainMax = 599;
inline constexpr size_t kNoteMax = 299;
inline constexpr size_t kTitleMax = 399;
inline constexpr size_t kBarTextMax = 399;
inline constexpr size_t kLineMax = 1000;     // a typed line; the input box takes no more
inline constexpr size_t kRemoteMax = 1400;   // one operator's message as the chat window gets it
inline constexpr size_t kQueueMax = 8;       // typed lines waiting to be taken
inline constexpr uint64_t kNoteMs = 15000;
inline constexpr size_t kHistoryMax = 60000;  // above this the history loses its first kHistoryCut
inline constexpr size_t kHistoryCut = 20000;

// Modes of the session window.
inline constexpr int kModeIdle = 0;
inline constexpr int kModeBar = 2;

inline constexpr std::u16string_view kConnecting = u"Verbinden met ZEPHORIN...";

// At most max units of s. A cut that would split a surrogate pair is made before the pair, so the
// result never ends in half a character.
std::u16string Cut(std::u16string_view s, size_t max);
// A NUL-terminated text (none counts as empty).
std::u16string_view FromNative(const char16_t* p);

// Windows' scaling of a size in device-independent pixels: v * dpi / 96 rounded, a dpi that is not
// above 0 counting as 96.
int32_t ScaleDip(int32_t v, int32_t dpi);

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// The bar's client area: 52 DIP high; 560 DIP wide, plus 140 with the clipboard mark and 110 with chat.
Rect BarClient(int dpi, bool clipShared, bool chatActive);
// The bar's client height for a bar text that takes textH pixels wrapped to the text box's width: 52 DIP
// while it fits the box's one line of 22 DIP, else as much taller as the text needs, so that a long note
// is read whole on lines of its own.
int BarClientHeight(int dpi, int textH);
// A window of size (w, h) at the top of the work area, centred horizontally.
Rect BarPlacement(const Rect& workArea, int w, int h);

// The bar's controls in a client area clientW pixels wide; the text box is 22 DIP high, or textH pixels
// when its text takes more.
struct BarLayout {
  Rect icon, text, chat, end;
  bool chatShown = false;
};
BarLayout LayBar(int clientW, int dpi, bool chatActive, int textH = 0);

// "HH:MM:SS" from milliseconds; hours take as many digits as they need.
std::u16string ClockText(uint64_t elapsedMs);
// The bar's text: the name, the clock and the note while one is current, else the clipboard mark
// when the clipboard is shared; at most kBarTextMax units.
std::u16string BarText(std::u16string_view name, std::u16string_view clock, std::u16string_view note,
                       bool clipShared);

// The chat window's place when it is shown from hidden: 440 x 380 DIP, 16 DIP from the work area's
// right and bottom edges.
Rect ChatPlacement(const Rect& workArea, int dpi);
struct ChatLayout {
  Rect history, input, send;
};
ChatLayout LayChat(int clientW, int clientH, int dpi);
// Appends one entry to the history, separated from what is there by an empty line; a history of more
// than kHistoryMax units first loses its first kHistoryCut units.
void AppendHistory(std::u16string& history, std::u16string_view entry);

// The state that the UI lock guards.
struct State {
  bool barOnly = false;
  int mode = kModeIdle;
  int laidOut = -1;  // mode of the last full layout; -1 forces one
  std::u16string name;
  std::u16string mainText;
  std::u16string note;
  uint64_t noteUntil = 0;  // tick count
  uint64_t clockStart = 0;
  bool chatActive = false;
  std::u16string chatTitle;
  std::deque<std::u16string> lines;  // typed, oldest first

  // The note while it is current at tick now, else nothing.
  std::u16string_view NoteAt(uint64_t now) const { return now < noteUntil ? std::u16string_view(note) : u""; }
  // Queues a typed line while chat is active and fewer than kQueueMax wait.
  bool QueueLine(std::u16string_view line);
};

// What the UI thread reports to the module, each counted until taken.
enum class Event : int { kNone = 0, kEnd = 1, kClosed = 2, kChatLine = 3, kElevation = 4 };

class Events {
 public:
  // Counts one event and sets the wake event.
  void Raise(Event e);
  // The pending event in the order closed, end, chat line, elevation, taking all of that kind;
  // waits up to ms for one, again with the full time after every wake that finds none; kNone when
  // still none after a time-out.
  Event Wait(int ms);

 private:
  Event Take();
  std::atomic<int> closed_{0}, end_{0}, chat_{0}, elev_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;  // auto reset: a wait that returns clears it
};

}  // namespace winplat::ui
