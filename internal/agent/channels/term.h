// The terminal channel: the operator's command line on the PC. The service speaks the channel's small
// protocol, limits typed input and holds output back while the channel's send buffer is full; the
// starter behind it runs the shell in a pseudo terminal.
#pragma once

#include <atomic>
#include <cstdint>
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
#include "internal/agent/webrtc/webrtc.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/protocol/term.h"

namespace agent {

// One running shell. Safe for concurrent use: the output pump reads while the channel writes, and
// the pump, the session's end and "close" may all reach Close and Wait.
class Term {
 public:
  virtual ~Term() = default;
  // Ends the shell and everything it started in its terminal; once, never fails, and waits only a
  // bounded time. Read then reports the end of the output.
  virtual void Close() = 0;
  // Up to buf.size() bytes of output; 0 at the end of the output.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Status Resize(int cols, int rows) = 0;
  // Waits for the shell to end, or until st is stopped (nothing then); every caller gets the same exit
  // code.
  virtual std::optional<int> Wait(std::stop_token st) = 0;
  // Never waits: what the terminal cannot take at once is dropped.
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

// The shell of this host in a pseudo terminal, under the host process's own account.
std::shared_ptr<TermStarter> LocalTerm();

inline constexpr size_t kMaxTermText = 1024;
inline constexpr size_t kMaxTermChunk = 16384;           // input and output messages
inline constexpr uint64_t kTermHighWater = 1048576;      // output pauses above this much buffered
inline constexpr int64_t kTermInputPerSecond = 65536;
inline constexpr base::Duration kTermLowWait = std::chrono::seconds(1);

inline constexpr std::string_view kTermOpenedNote = "Opdrachtregel geopend door ZEPHORIN";
inline constexpr std::string_view kTermClosedNote = "Opdrachtregel gesloten";

// The service of one session's "term" channel. Build it with newTermSession.
class termSession {
 public:
  using Note = std::function<void(std::string_view)>;
  // done is the session's end: the running terminal is stopped and no further one may start.
  termSession(std::shared_ptr<TermStarter> st, std::shared_ptr<DataChannel> tx, Note note, std::stop_token done,
              const base::Clock& clock);
  // Ends the running terminal and waits for the output pumps.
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
  void open(int cols, int rows);
  // Starts the output pump of t, which reads once the flag it gives is set; none when no thread could
  // be made.
  std::shared_ptr<std::atomic<bool>> startPump(const std::shared_ptr<Term>& t);
  // Stopped through own when its terminal is stopped or the service goes.
  void pump(std::shared_ptr<Term> t, std::stop_token own);
  void send(const protocol::TermMsg& m);

  const std::shared_ptr<TermStarter> st_;
  const std::shared_ptr<DataChannel> tx_;
  const Note note_;
  const std::stop_token done_;
  const base::Clock& clock_;

  std::mutex mu_;
  std::shared_ptr<Term> term_;
  bool closed_ = false;
  bucketLimiter inRate_;
  Chan<Signal> low_{1};

  struct Pump {
    std::shared_ptr<std::atomic<bool>> finished;
    const Term* term;  // whose output it carries
    std::jthread thread;
  };
  std::mutex pumpsMu_;
  std::vector<Pump> pumps_;
  // Last: unregistered first, before the rest goes.
  std::optional<std::stop_callback<std::function<void()>>> onDone_;
};

std::shared_ptr<termSession> newTermSession(std::shared_ptr<TermStarter> st, std::shared_ptr<DataChannel> tx,
                                            termSession::Note note, std::stop_token done,
                                            const base::Clock& clock = base::SystemClock());

}  // namespace agent
