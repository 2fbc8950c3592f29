// The service's text log, host.log in the data folder.
//
// One line per call: the local time as 2006-01-02 15:04:05, a blank and the cleaned text. The file
// is rotated to host.log.1 (replacing an older one) once it holds more than 5 MiB.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace winhost {

// The size above which the next line first rotates the file.
inline constexpr int64_t kLogRotateAbove = 5 * 1024 * 1024;

class Log {
 public:
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Formats, cleans and writes one line. Safe from every thread; a closed log ignores the call.
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... args) {
    Print(fmt::format(f, std::forward<A>(args)...));
  }
  // Writes one line of the given text (cleaned first).
  void Print(std::string_view text);

  // Closes the file; later calls write nothing.
  void Close();

  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Log>> OpenLogIn(const std::string& dir, const base::Clock& clock);
  Log(std::string path, int fd, int64_t size, const base::Clock& clock);

  std::mutex mu_;
  const std::string path_;
  int f_ = -1;  // the open file, or -1 after closing or a failed reopen
  int64_t size_ = 0;
  const base::Clock& clock_;
};

// Creates the data folder when missing and opens host.log in it for appending (mode 0600).
base::Result<std::unique_ptr<Log>> OpenLog();
// The same in a given folder, with a given clock for the time stamps.
base::Result<std::unique_ptr<Log>> OpenLogIn(const std::string& dir, const base::Clock& clock);

}  // namespace winhost
