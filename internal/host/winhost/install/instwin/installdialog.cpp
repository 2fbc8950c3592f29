/*
 * Runs the installer window on a thread of its own and lets the installing code wait for the
 * user's choice and for the window's end. The window thread reports its exit code once through the
 * closed queue; Choice and Wait read it and put it back, so both see the same outcome in either
 * order.
 */
#include "internal/host/winhost/install/instwin/installdialog.h"

#include "internal/agent/winplat/wstr.h"
#include "internal/base/utf8.h"
#include "internal/host/winhost/install/instwin/inststate.h"
#include "internal/host/winhost/install/instwin/instwin.h"

namespace winhost {

using winplat::wstr;

// Overwrites any item still queued; the waiter is woken after the lock is released.
void outcomeQueue::Put(base::Status outcome) {
  {
    std::lock_guard<std::mutex> l(mu_);
    item_ = std::move(outcome);
  }
  cv_.notify_all();
}

std::optional<base::Status> outcomeQueue::Take(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, wait, [&] { return item_.has_value(); })) return std::nullopt;
  std::optional<base::Status> out = std::move(item_);
  item_.reset();
  return out;
}

std::unique_ptr<InstallDialog> OpenInstallDialog(std::string_view footer) {
  std::unique_ptr<InstallDialog> d(new InstallDialog());
  // The shared state is cleared before the thread starts, so a choice or result left by an earlier
  // window is not read.
  zv_inst_reset();
  // The raw pointer can be used because the destructor joins the thread; the footer is copied
  // because the view may not outlive this call.
  d->thread_ = std::thread([dialog = d.get(), text = std::string(footer)] {
    const int r = zv_inst_run(wstr(text).get());
    if (r == 0) {
      dialog->closed.Put({});
    } else if (r == -1) {
      dialog->closed.Put(base::Fail("geen taakdialoog (comctl32 versie 6 ontbreekt)"));
    } else {
      dialog->closed.Put(base::Fail("venster niet te tonen"));
    }
  });
  return d;
}

InstallDialog::~InstallDialog() {
  if (thread_.joinable()) thread_.join();
}

base::Result<bool> InstallDialog::Choice() {
  for (;;) {
    const int choice = zv_inst_wait_choice(200);
    if (choice == kChoiceInstall) return true;
    // After a close, the thread gets 100 ms to post its outcome, so a window that could not be
    // shown is reported as its error, not as a plain cancel.
    const auto wait = choice == kChoiceClosed ? std::chrono::milliseconds(100) : std::chrono::milliseconds(0);
    if (auto outcome = closed.Take(wait)) {
      closed.Put(*outcome);
      if (!*outcome) return std::unexpected(outcome->error());
      return false;
    }
    if (choice == kChoiceClosed) return false;
  }
}

void InstallDialog::Progress(std::string_view text) { zv_inst_progress(wstr(text).get()); }

void InstallDialog::Done(bool success, std::string_view title, std::string_view text, std::string_view footer,
                         std::string_view copy) {
  zv_inst_done(success ? 1 : 0, wstr(title).get(), wstr(text).get(), wstr(footer).get(), wstr(copy).get());
}

base::Status InstallDialog::Wait() {
  for (;;) {
    if (auto outcome = closed.Take(std::chrono::hours(1))) {
      closed.Put(*outcome);
      return *outcome;
    }
  }
}

base::Result<std::optional<std::string>> AskInstallCode(const resolveFunc& resolve) {
  std::string typed;
  for (;;) {
    char16_t answer[64] = {};
    // The previous text is offered again, so after a message the user can correct it.
    const int asked = zv_code_ask(wstr(typed).get(), answer, 64);
    if (asked == -1) return base::Fail("venster niet te maken");
    // Any result other than 1 or -1 counts as cancelled.
    if (asked != 1) return std::nullopt;
    typed = base::FromUTF16(answer);
    typedCode r = ResolveTypedCode(typed, resolve);
    if (!r.code.empty()) return r.code;
    ShowMessage(false, r.title, r.message);
  }
}

void ShowMessage(bool error, std::string_view title, std::string_view text) {
  zv_inst_message(error ? 1 : 0, wstr(title).get(), wstr(text).get());
}

}  // namespace winhost
