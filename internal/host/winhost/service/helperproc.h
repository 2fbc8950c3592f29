// One launched helper process as the service sees it: its pipes, its readers and its end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/host/hostcore/platform.h"
#include "internal/host/ipc/frame.h"
#include "internal/host/ipc/records.h"

namespace winhost {

class Log;
class hostPlatform;

// A signal that is set once and stays set.
class onceSignal {
 public:
  // The first call sets it, wakes the waiters and calls the watchers; later calls do nothing.
  void set();
  bool isSet() const;
  // Waits until it is set or d has passed on clock; gives whether it is set.
  bool waitFor(const base::Clock& clock, base::Duration d);
  // Calls f once when the signal is set: at once (on this thread) when it is set already.
  void watch(std::function<void()> f);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
  std::vector<std::function<void()>> watchers_;
};

// What the supervisor needs of a helper: the relay's command sink plus its identity, its end and
// the means to end it.
class supervisedHelper : public hostcore::Helper {
 public:
  virtual uint32_t pid() const = 0;
  virtual uint32_t session() const = 0;
  // Set when the process has ended.
  virtual onceSignal& done() = 0;
  // Whether a valid status report has come from it.
  virtual bool reported() const = 0;
  // Ends the process and closes the command pipe; later commands fail.
  virtual void kill() = 0;
};

// A write to a pipe end that found no room for the rest of its bytes within its limit.
extern const base::Error ErrPipeFull;

// One end of a helper pipe. Reading and writing follow ipc::Reader and ipc::Writer; close may be
// called once, by the end's only user or under the lock that serialises its writes.
class pipeEnd : public ipc::Reader, public ipc::Writer {
 public:
  // Write, given up with ErrPipeFull once limit has passed before all of data is in the pipe (what
  // went in stays there: the stream is of no further use).
  virtual base::Status WriteWithin(std::span<const uint8_t> data, base::Duration limit) = 0;
  virtual void close() = 0;
};

// The process of a launched helper.
class processHandle {
 public:
  virtual ~processHandle() = default;
  virtual uint32_t pid() const = 0;
  // Ends the process; no effect when it has ended already.
  virtual void terminate() = 0;
  // Waits without limit until the process has ended and gives its exit code (128 + n after
  // signal n).
  virtual int wait() = 0;
};

// The longest line the helper's output may have, its line feed included.
inline constexpr size_t kHelperLogBuffer = 4096;

// How long a write to the helper's command pipe waits for room. The pipe holds more commands than the
// input channel sends while the helper's command reader waits on its own longest step (launch.h), so a
// helper that leaves a write waiting this long has stopped taking commands: it counts as not answering
// and is stopped, and the supervisor starts another. The writers are the WebRTC event queue and the
// supervisor, loops that the service manager's watchdog looks after (watchdog.cpp checks the order).
inline constexpr base::Duration kHelperWriteLimit = std::chrono::seconds(5);

class helperProc final : public supervisedHelper,
                         public hostcore::ClipHelper,
                         public std::enable_shared_from_this<helperProc> {
 public:
  helperProc(uint32_t session, std::shared_ptr<processHandle> process, std::unique_ptr<pipeEnd> cmd,
             std::shared_ptr<Log> log, std::shared_ptr<hostPlatform> plat,
             const base::Clock& clock = base::SystemClock(), base::Duration writeLimit = kHelperWriteLimit);
  ~helperProc() override;

  // Starts the status reader, the log reader and the exit waiter on threads of their own. Each
  // keeps the helper alive while it runs. When one of them cannot start, the helper is ended and
  // nothing waits for the tasks that did not begin.
  base::Status start(std::unique_ptr<pipeEnd> status, std::unique_ptr<pipeEnd> log);

  uint32_t pid() const override { return pid_; }
  uint32_t session() const override { return session_; }
  onceSignal& done() override { return done_; }
  bool reported() const override { return reported_.load(); }
  void kill() override;

  // One command frame (type 2) on the command pipe. A frame that finds no room within the write limit
  // fails, and the helper is stopped (said once in the log); later sends fail at once.
  base::Status Send(const ipc::Command& cmd) override;
  bool ConfirmsSwitchOn() const override { return true; }  // the helper of this same program
  // One clipboard frame (type 4) on the command pipe, as Send.
  base::Status SendClip(const ipc::Clip& clip) override;

  // Set when the two readers and the exit waiter have all ended.
  onceSignal& finished() { return finished_; }

  // The readers, offered for tests; each closes its end when it stops.
  void readStatus(pipeEnd& r);
  void readLog(pipeEnd& r);
  void waitExit();

 private:
  void taskEnded();
  // A frame's write on the command pipe, under sendMu_: one that found no room in time stops the helper.
  template <class WriteFrame>
  base::Status sendFrame(WriteFrame write);

  const uint32_t session_;
  const uint32_t pid_;
  const std::shared_ptr<processHandle> process_;
  const std::shared_ptr<Log> log_;
  const std::shared_ptr<hostPlatform> plat_;
  const base::Clock& clock_;
  const base::Duration writeLimit_;

  std::mutex sendMu_;
  std::unique_ptr<pipeEnd> cmd_;  // null once closed

  onceSignal done_;
  onceSignal finished_;
  std::atomic<int> tasks_{0};
  std::atomic<bool> reported_{false};
};

}  // namespace winhost
