// The installer's side of its windows: the code prompt loop, the three-page installer window on a
// thread of its own, and the one-page message.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/host/winhost/install/installcode.h"

namespace winhost {

// A queue of capacity 1 for the window's final outcome (none, or an error): put exactly once when the
// window has closed. Whoever takes the outcome to look at it puts it back, so later readers see it.
class outcomeQueue {
 public:
  void Put(base::Status outcome);
  // The outcome, when it comes within the time.
  std::optional<base::Status> Take(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> item_;
};

// The open installer window: consent page, then progress page, then result page.
class InstallDialog {
 public:
  ~InstallDialog();  // waits for the window's thread
  InstallDialog(const InstallDialog&) = delete;
  InstallDialog& operator=(const InstallDialog&) = delete;

  // Waits for the user's decision on the consent page: true to install; false when the page was
  // cancelled or closed, or the window's error when it could not be shown.
  base::Result<bool> Choice();
  // A progress text, shown at the window's next timer tick.
  void Progress(std::string_view text);
  // The result page, shown at the window's next timer tick; copy empty: no copy button.
  void Done(bool success, std::string_view title, std::string_view text, std::string_view footer,
            std::string_view copy);
  // Waits until the user has closed the window; gives the window's outcome.
  base::Status Wait();

  outcomeQueue closed;

 private:
  InstallDialog() = default;
  friend std::unique_ptr<InstallDialog> OpenInstallDialog(std::string_view footer);
  std::thread thread_;
};

// Opens the installer window with the consent page's footer; returns at once.
std::unique_ptr<InstallDialog> OpenInstallDialog(std::string_view footer);

// The code prompt loop: asks until the typed text leads to an installation code (given) or the
// prompt is cancelled (none); an error when the prompt cannot be shown. A text that leads to no code
// is explained in a message, and the prompt comes back holding it. Runs its windows on the calling
// thread.
base::Result<std::optional<std::string>> AskInstallCode(const resolveFunc& resolve);

// A one-page message; returns when the user has closed it.
void ShowMessage(bool error, std::string_view title, std::string_view text);

}  // namespace winhost
