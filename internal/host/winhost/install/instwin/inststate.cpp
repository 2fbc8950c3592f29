/*
 * Holds the installer window's shared state behind one mutex: the installing side writes the
 * choice, progress and result, and the window's timer collects them with Tick. Texts are copied
 * into fixed buffers and cut to fit.
 */
#include "internal/host/winhost/install/instwin/inststate.h"

#include <chrono>
#include <memory>

namespace winhost {

// For n = 3 and src "abcd", dst becomes "ab" followed by a zero.
void copyUnits(char16_t* dst, size_t n, const char16_t* src) {
  if (n == 0) return;
  size_t i = 0;
  if (src != nullptr) {
    for (; i + 1 < n && src[i] != 0; ++i) dst[i] = src[i];
  }
  // Written even when src is null, so dst is then a valid empty string.
  dst[i] = 0;
}

void instState::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  event_ = false;
  choice_ = kChoiceNone;
  footer_[0] = 0;
  progress_[0] = 0;
  progressPending_ = false;
  result_ = instResult{};
  resultPending_ = false;
  content_[0] = 0;
}

void instState::Choose(int choice) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The first choice stays; later ones only set the event again.
    if (choice_ == kChoiceNone) choice_ = choice;
    event_ = true;
  }
  cv_.notify_all();
}

int instState::Wait(int ms) {
  std::unique_lock<std::mutex> l(mu_);
  // Negative waits count as zero; on a timeout the choice is still returned, which is kChoiceNone
  // when none came.
  cv_.wait_for(l, std::chrono::milliseconds(ms < 0 ? 0 : ms), [&] { return event_; });
  return choice_;
}

void instState::SetFooter(const char16_t* footer) {
  std::lock_guard<std::mutex> l(mu_);
  copyUnits(footer_, kInstFooterUnits, footer);
}

std::u16string instState::Footer() {
  std::lock_guard<std::mutex> l(mu_);
  return footer_;
}

void instState::SetProgress(const char16_t* text) {
  std::lock_guard<std::mutex> l(mu_);
  copyUnits(progress_, kInstProgressUnits, text);
  progressPending_ = true;
}

void instState::SetResult(int success, const char16_t* title, const char16_t* text, const char16_t* footer,
                          const char16_t* copy) {
  std::lock_guard<std::mutex> l(mu_);
  result_.success = success;
  copyUnits(result_.title, kInstTitleUnits, title);
  copyUnits(result_.text, kInstTextUnits, text);
  copyUnits(result_.footer, kInstFooterUnits, footer);
  copyUnits(result_.copy, kInstCopyUnits, copy);
  resultPending_ = true;
}

instTick instState::Tick() {
  instTick t;
  std::lock_guard<std::mutex> l(mu_);
  if (progressPending_) {
    copyUnits(content_, kInstProgressUnits, progress_);
    progressPending_ = false;
    t.newContent = true;
    t.content = content_;
  }
  // resultPending_ is not cleared, so every later tick reports the result again until Reset.
  if (resultPending_) {
    t.newContent = false;
    t.content.clear();
    t.result = true;
    t.r = result_;
  }
  return t;
}

// The state is made under a static mutex and, once made, lives until the process ends; with create
// false it stays null until some call creates it.
instState* instStateGet(bool create) {
  static std::mutex mu;
  static std::unique_ptr<instState> state;
  std::lock_guard<std::mutex> l(mu);
  if (!state && create) state = std::make_unique<instState>();
  return state.get();
}

}  // namespace winhost
