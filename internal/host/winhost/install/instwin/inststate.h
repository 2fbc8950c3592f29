// The installer window's state, shared by the window's thread and the installing task: one lock,
// one manual-reset event for the user's choice, and fixed-size text buffers that the window picks up
// on its timer. The window thread never waits for the installing task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace winhost {

// Buffer sizes in UTF-16 units, the terminating zero included.
inline constexpr size_t kInstFooterUnits = 400;
inline constexpr size_t kInstProgressUnits = 600;
inline constexpr size_t kInstTitleUnits = 200;
inline constexpr size_t kInstTextUnits = 1200;
inline constexpr size_t kInstCopyUnits = 100;

// The user's choice: none yet, install, or the window was closed or cancelled.
inline constexpr int kChoiceNone = 0;
inline constexpr int kChoiceInstall = 1;
inline constexpr int kChoiceClosed = 2;

// Copies src (none counts as empty) into dst, at most n - 1 units, and ends it with a zero.
void copyUnits(char16_t* dst, size_t n, const char16_t* src);

struct instResult {
  int success = 0;
  char16_t title[kInstTitleUnits] = {};
  char16_t text[kInstTextUnits] = {};
  char16_t footer[kInstFooterUnits] = {};
  char16_t copy[kInstCopyUnits] = {};
};

// What the progress page does at one timer tick.
struct instTick {
  bool newContent = false;  // show content as the page's text
  std::u16string content;
  bool result = false;      // move on to the result page with r
  instResult r;
};

class instState {
 public:
  // Clears every text, flag and the choice, and resets the event.
  void Reset();
  // Records the choice when none was made yet, and sets the event.
  void Choose(int choice);
  // Waits at most ms for the event, then reads the choice.
  int Wait(int ms);

  void SetFooter(const char16_t* footer);
  std::u16string Footer();
  void SetProgress(const char16_t* text);
  void SetResult(int success, const char16_t* title, const char16_t* text, const char16_t* footer,
                 const char16_t* copy);
  // On the progress page's timer: a pending progress text becomes the content text; a pending result
  // wins over it (the progress text that came with it is not shown).
  instTick Tick();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool event_ = false;
  int choice_ = kChoiceNone;
  char16_t footer_[kInstFooterUnits] = {};
  char16_t progress_[kInstProgressUnits] = {};
  bool progressPending_ = false;
  instResult result_;
  bool resultPending_ = false;
  char16_t content_[kInstProgressUnits] = {};
};

// The process's one state; made on first use when create is set, else null until then.
instState* instStateGet(bool create);

}  // namespace winhost
