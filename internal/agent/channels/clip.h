// The clipboard channel: what the local user copies goes to the operator's console, and what the
// operator sends is put on the PC's clipboard. Every item passes SanitizeClip on its way, in both
// directions.
#pragma once

#include <atomic>
#include <cstdint>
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
#include "internal/agent/channels/clip_gate.h"
#include "internal/agent/channels/limiter.h"
#include "internal/agent/clipdata.h"
#include "internal/agent/webrtc/webrtc.h"
#include "internal/agent/writer.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/protocol/clip.h"

namespace agent {

inline constexpr size_t kMaxClipText = 256;           // bytes of a control message
inline constexpr size_t kClipChunk = 16384;           // bytes of one binary message
inline constexpr uint64_t kClipHighWater = 1048576;   // buffered bytes above which sending waits
inline constexpr int64_t kClipMaxID = 1 << 30;        // ids run 1..kClipMaxID
inline constexpr int64_t kClipBeginsPerSecond = 4;

// The channel's waits, in one place so that tests can shorten them.
struct clipTimings {
  base::Duration poll = std::chrono::milliseconds(300);       // between looks at the clipboard
  base::Duration afterText = std::chrono::milliseconds(300);  // before the next item after a text
  base::Duration afterImage = std::chrono::seconds(1);        // after a picture, or a refused item
  base::Duration drainLook = std::chrono::milliseconds(20);   // between looks at the send buffer
  base::Duration chunkWait = std::chrono::seconds(30);        // per chunk, before the item is given up
};

// One complete item from the console, with its id.
struct clipJob {
  ClipData item;
  int64_t id = 0;
};

// The service of one session's "clip" channel.
class clipSession {
 public:
  // The clipboard's current sequence number counts as seen: what was copied before the session is
  // not sent. done is the session's end. When cb is also a ClipGate, nothing crosses while it is shut.
  clipSession(std::shared_ptr<Clipboard> cb, std::shared_ptr<DataChannel> tx, std::shared_ptr<Writer> out,
              std::stop_token done, const base::Clock& clock = base::SystemClock(), clipTimings timings = {});
  // Stops the service's task and waits for it.
  ~clipSession();
  clipSession(const clipSession&) = delete;
  clipSession& operator=(const clipSession&) = delete;

  // Starts the service's task; only the first call has an effect, later ones give its outcome. An error
  // when the task's thread could not be made.
  base::Status start();
  // Messages from the console; never wait for the clipboard or the channel.
  void handleText(std::string_view msg);
  void handleBinary(std::span<const uint8_t> data);

  // For tests: the id that the next item's id follows.
  void setLastOutID(int64_t id);
  // For tests, which move fake time only while the task waits: how many waits it has begun.
  uint64_t waits() const { return waits_.load(); }

 private:
  void run(std::stop_token st);
  void poll(std::stop_token st);
  void sendItem(const ClipData& item, std::stop_token st);
  // Waits until the channel has room for a chunk; false when it gave up.
  bool waitForRoom(std::stop_token st);
  void apply(clipJob job);
  void send(const protocol::ClipMsg& m);
  void dropIncomingLocked();

  const std::shared_ptr<Clipboard> cb_;
  const std::shared_ptr<ClipGate> gate_;  // null when the clipboard has no gate
  const std::shared_ptr<DataChannel> tx_;
  const std::shared_ptr<Writer> out_;
  const std::stop_token done_;
  const base::Clock& clock_;
  const clipTimings t_;

  std::mutex mu_;
  // The incoming transfer; inID_ 0 when none is open.
  int64_t inID_ = 0;
  std::string inMime_;
  int64_t inSize_ = 0;
  std::vector<uint8_t> inBuf_;
  bucketLimiter inRate_;
  // Outgoing.
  int64_t outID_ = 0;
  uint32_t lastSeq_ = 0;
  base::Duration nextSend_{0};  // monotonic

  // Complete incoming items; a new one replaces one still waiting.
  std::mutex workMu_;
  std::optional<clipJob> work_;
  Chan<Signal> workReady_{1};

  std::atomic<uint64_t> waits_{0};
  std::once_flag once_;
  std::string noTask_;  // why the task could not be made (set once, under once_)
  std::jthread task_;  // last: stopped and joined first
};

}  // namespace agent
