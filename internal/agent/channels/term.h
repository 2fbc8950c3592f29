// The terminal channel: the operator's command line on the PC. The service speaks the channel's small
// protocol, limits typed input and holds output back while the channel's send buffer is full; the
// starter behind it runs the shell in a pseudo terminal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/chan.h"
#include "internal/agent/channels/limiter.h"
#include "internal/agent/channels/work_bound.h"
#include "internal/agent/webrtc/webrtc.h"
#include "internal/agent/writer.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/protocol/term.h"

namespace agent {

// One running shell. Safe for concurrent use: the output pump reads while the input's writer writes,
// and the pump, the session's end and "close" may all reach Close and Wait.
class Term {
 public:
  virtual ~Term() = default;
  // Ends the shell and everything it started in its terminal; once, never fails, and never waits: a
  // shell that does not die at once is reaped later, off the caller's thread. Read then reports the end
  // of the output, and a Write that waits gives up.
  virtual void Close() = 0;
  // Up to buf.size() bytes of output; 0 at the end of the output.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Status Resize(int cols, int rows) = 0;
  // Waits for the shell to end, or until st is stopped (nothing then); every caller gets the same exit
  // code.
  virtual std::optional<int> Wait(std::stop_token st) = 0;
  // Waits until the terminal has taken all of data; fails once the terminal is closed or its shell has
  // ended.
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
};

class TermStarter {
 public:
  virtual ~TermStarter() = default;
  struct Started {
    std::shared_ptr<agent::Term> term;
    std::string shell;  // the shell's name as the console shows it
    std::string user;   // the account it runs under; may be empty
  };
  virtual base::Result<Started> StartTerm(int cols, int rows) = 0;
};

// The shell of this host in a pseudo terminal, under the host process's own account. What waits for each
// shell to end takes a place under bound; at the bound no shell starts.
std::shared_ptr<TermStarter> LocalTerm(workBound& bound = channelWork());

inline constexpr size_t kMaxTermText = 1024;
inline constexpr size_t kMaxTermChunk = 16384;           // input and output messages
inline constexpr uint64_t kTermHighWater = 1048576;      // output pauses above this much buffered
inline constexpr int64_t kTermInputPerSecond = 65536;
// Typed input that the terminal has not taken yet, per terminal: one second of the budget.
inline constexpr size_t kTermInputQueue = 65536;
// The log says how much input was dropped at most this often (and once more when the terminal ends).
inline constexpr base::Duration kTermDropReport = std::chrono::seconds(1);
inline constexpr base::Duration kTermLowWait = std::chrono::seconds(1);

inline constexpr std::string_view kTermOpenedNote = "Opdrachtregel geopend door ZEPHORIN";
inline constexpr std::string_view kTermClosedNote = "Opdrachtregel gesloten";

// The service of one session's "term" channel. Build it with newTermSession. Its handlers never wait on
// the shell: typed input waits in a queue of the terminal's own, which a thread of its own writes as the
// terminal takes it; input over the budget, or more than the queue holds, is dropped and the log says
// how much.
class termSession {
 public:
  using Note = std::function<void(std::string_view)>;
  // done is the session's end: the running terminal is stopped and no further one may start. out is
  // the agent's output (the log).
  termSession(std::shared_ptr<TermStarter> st, std::shared_ptr<DataChannel> tx, std::shared_ptr<Writer> out, Note note,
              std::stop_token done, const base::Clock& clock);
  // Ends the running terminal and waits for its output pump and input writer, which end at once then.
  ~termSession();
  termSession(const termSession&) = delete;
  termSession& operator=(const termSession&) = delete;

  void handleText(std::string_view msg);
  void handleBinary(std::span<const uint8_t> data);
  // The channel's buffered amount fell below the low-water mark; never waits.
  void bufferedLow();
  // Ends the running terminal ("close", and the session's end).
  void stop();

 private:
  // Typed input on its way to one terminal.
  struct inputQueue {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::vector<uint8_t>> chunks;
    size_t held = 0;  // queued, and being written
  };

  // Opened once the console has been told that a terminal runs; its pump reads from then on.
  struct startGate {
    std::mutex mu;
    std::condition_variable_any cv;
    bool open = false;
  };

  void open(int cols, int rows);
  // Starts the output pump and the input writer of t; the pump reads once the gate it gives is open.
  // None when either thread could not be made: then neither runs any more.
  std::shared_ptr<startGate> startPump(const std::shared_ptr<Term>& t, const std::shared_ptr<inputQueue>& in);
  // Whether the gate opened before own was stopped.
  static bool awaitOpen(startGate& go, std::stop_token own);
  // Stopped through own when its terminal is stopped or the service goes.
  void pump(std::shared_ptr<Term> t, std::stop_token own);
  static void writeInput(const std::shared_ptr<Term>& t, const std::shared_ptr<inputQueue>& in, std::stop_token own);
  void send(const protocol::TermMsg& m);
  // Counts dropped input (under mu_); the line for the log, written outside the lock, at most once per
  // kTermDropReport, or with force, and empty otherwise.
  std::string dropped(size_t n, bool force);

  const std::shared_ptr<TermStarter> st_;
  const std::shared_ptr<DataChannel> tx_;
  const std::shared_ptr<Writer> out_;
  const Note note_;
  const std::stop_token done_;
  const base::Clock& clock_;

  std::mutex mu_;
  std::shared_ptr<Term> term_;
  std::shared_ptr<inputQueue> in_;
  bool closed_ = false;
  bucketLimiter inRate_;
  uint64_t droppedBytes_ = 0;     // not yet in the log
  std::optional<base::Duration> droppedSaid_;  // when the log last said so
  Chan<Signal> low_{1};

  struct Pump {
    std::shared_ptr<std::atomic<bool>> finished;
    const Term* term;  // whose output it carries
    std::jthread thread;
    std::jthread writer;  // its input's
  };
  std::mutex pumpsMu_;
  std::vector<Pump> pumps_;
  // Last: unregistered first, before the rest goes.
  std::optional<std::stop_callback<std::function<void()>>> onDone_;
};

std::shared_ptr<termSession> newTermSession(std::shared_ptr<TermStarter> st, std::shared_ptr<DataChannel> tx,
                                            std::shared_ptr<Writer> out, termSession::Note note, std::stop_token done,
                                            const base::Clock& clock = base::SystemClock());

}  // namespace agent
