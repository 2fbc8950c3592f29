// The chat channel: text messages between the operator's console and the local user's chat window,
// each direction limited on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "internal/agent/channels/limiter.h"
#include "internal/agent/ui.h"
#include "internal/agent/webrtc/webrtc.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace agent {

inline constexpr size_t kMaxChatMessage = 8192;  // bytes of one incoming message
inline constexpr int64_t kChatPerSecond = 5;      // messages per window, in each direction

// The service of one session's "chat" channel. Safe for concurrent use: incoming messages arrive on
// the channel's task while the outgoing task sends what the user typed.
class chatSession {
 public:
  // operatorLabel is shown to the user as the chat partner; done is the session's end.
  chatSession(std::shared_ptr<ChatUI> ui, std::shared_ptr<DataChannel> tx, std::string operatorLabel,
              std::stop_token done, const base::Clock& clock);
  // Stops and joins the outgoing task.
  ~chatSession();
  chatSession(const chatSession&) = delete;
  chatSession& operator=(const chatSession&) = delete;

  // Opens the chat window and starts the outgoing task, once; later calls do nothing but give the same
  // outcome. An error when the task's thread could not be made (the window is closed again).
  base::Status start();
  // One incoming text message: dropped when too long, not strictly a chat message, empty once cleaned
  // or over the rate; otherwise shown to the user.
  void handleText(std::string_view msg);

 private:
  void run(std::stop_token st);

  const std::shared_ptr<ChatUI> ui_;
  const std::shared_ptr<DataChannel> tx_;
  const std::string operator_;
  const std::stop_token done_;
  const base::Clock& clock_;
  std::once_flag once_;
  std::string noTask_;  // why the outgoing task could not be made (set once, under once_)
  std::mutex mu_;  // guards inRate_
  bucketLimiter inRate_;
  std::jthread out_;
};

}  // namespace agent
