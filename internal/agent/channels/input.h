// The input channel's handler: the operator's pointer, keys and text as injections on the desktop,
// with a shared rate budget and a record of what is held down so that it can all be let go again.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "internal/agent/channels/keymap.h"
#include "internal/agent/channels/limiter.h"
#include "internal/agent/media.h"
#include "internal/base/clock.h"

namespace agent {

inline constexpr size_t kMaxInputMessage = 1024;   // bytes; longer messages are dropped uncounted
inline constexpr int64_t kInputUnitsPerSecond = 2000;  // messages and typed UTF-16 units together
inline constexpr size_t kMaxTypedChars = 64;       // characters of one text message
inline constexpr int kMaxWheel = 1200;             // per axis and message
inline constexpr base::Duration kSASInterval = std::chrono::seconds(2);

// The UTF-16 units to type for a text: empty for empty text, text that is not valid UTF-8 and text of
// more than kMaxTypedChars characters; otherwise every printable character (letters, marks, numbers,
// punctuation, symbols and the plain space) apart from U+FFFD, the rest left out. Empty means nothing
// is typed.
std::vector<uint16_t> textUnits(std::string_view text);

// One per session, shared by every input channel of it. Safe for concurrent use: one message is
// handled at a time, injection included.
class inputHandler {
 public:
  // inj may be null: messages are then counted and tracked but nothing is injected.
  inputHandler(std::shared_ptr<Injector> inj, const base::Clock& clock);

  // One text message of an input channel.
  void handle(std::string_view msg);
  // Lets go of every held key and mouse button.
  void releaseAll();
  // The session's end: lets go of everything held and refuses every message from now on, also one
  // that was on its way in while the session ended.
  void finish();

  // Messages received (of at most kMaxInputMessage bytes), and those dropped by the rate limit.
  int64_t got() const { return got_.load(); }
  int64_t limited() const { return limited_.load(); }

 private:
  void releaseAllLocked();

  std::atomic<int64_t> got_{0};
  std::atomic<int64_t> limited_{0};

  std::mutex mu_;
  std::shared_ptr<Injector> inj_;
  const base::Clock& clock_;
  std::set<scanCode> keys_;
  std::map<char, bool> buttons_;
  bucketLimiter rate_;
  std::optional<base::Duration> lastSAS_;  // monotonic; none before the first
  bool finished_ = false;
};

}  // namespace agent
