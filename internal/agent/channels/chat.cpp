/*
 * Runs one session's chat in both directions. start opens the chat window and starts a thread that
 * reads what the user types, cleans it, limits its rate and sends it to the console as a chat
 * message. handleText checks each incoming message strictly, cleans it and limits its rate under
 * mu_ before it is shown. The thread stops on its own stop request or on the session's done token,
 * and then closes the window; the destructor asks it to stop and joins it.
 */
#include "internal/agent/channels/chat.h"

#include "internal/base/thread.h"
#include "internal/protocol/chat.h"
#include "internal/protocol/checks.h"

namespace agent {

chatSession::chatSession(std::shared_ptr<ChatUI> ui, std::shared_ptr<DataChannel> tx, std::string operatorLabel,
                         std::stop_token done, const base::Clock& clock)
    : ui_(std::move(ui)), tx_(std::move(tx)), operator_(std::move(operatorLabel)), done_(std::move(done)),
      clock_(clock) {}

chatSession::~chatSession() {
  // Requesting stop fires the stop_callback in run, which wakes its Recv, so the join below does
  // not hang.
  out_.request_stop();
  if (out_.joinable()) out_.join();
}

base::Status chatSession::start() {
  // ChatStart happens at most once. If the thread cannot be made, the window is closed again and
  // noTask_ stays set, so every later start returns the same error.
  std::call_once(once_, [this] {
    ui_->ChatStart(operator_);
    if (auto t = base::StartThread([this](std::stop_token st) { run(st); })) {
      out_ = std::move(*t);
    } else {
      noTask_ = t.error().Text();
      ui_->ChatStop();
    }
  });
  if (!noTask_.empty()) return base::Fail(noTask_);
  return {};
}

void chatSession::handleText(std::string_view msg) {
  // The size is checked before decoding: a message of exactly kMaxChatMessage bytes passes, one
  // byte more is dropped.
  if (msg.size() > kMaxChatMessage) return;
  protocol::ChatMsg m;
  if (!protocol::DecodeStrict(msg, m)) return;
  if (m.k != protocol::kChatMsgKind) return;
  auto text = protocol::CleanChatText(m.t);
  if (text.empty()) return;
  {
    std::lock_guard g(mu_);
    // The lock covers only the limiter; ChatShow runs after it is let go.
    if (!inRate_.allowN(clock_.Mono(), kChatPerSecond, 1)) return;
  }
  ui_->ChatShow(text);
}

void chatSession::run(std::stop_token own) {
  // Ends with the session, or when the service goes away first.
  std::stop_source ended;
  // Two stop tokens are folded into one source, so a single Recv wakes on either.
  std::stop_callback a(own, [&] { ended.request_stop(); });
  std::stop_callback b(done_, [&] { ended.request_stop(); });
  auto lines = ui_->ChatInput();
  // Local to the thread, so it needs no lock and never shares units with inRate_.
  bucketLimiter outRate;
  while (true) {
    auto line = lines.Recv(ended.get_token());
    if (!line) {
      // A closed stream brings nothing more: wait for the end.
      if (!ended.stop_requested()) Receiver<std::string>{}.Recv(ended.get_token());
      break;
    }
    auto text = protocol::CleanChatText(*line);
    if (text.empty()) continue;
    // Lines over the rate are dropped, not held for the next window.
    if (!outRate.allowN(clock_.Mono(), kChatPerSecond, 1)) continue;
    if (auto json = protocol::EncodeJSON(protocol::ChatMsg{.k = std::string(protocol::kChatMsgKind), .t = text})) {
      (void)tx_->SendText(*json);
    }
  }
  ui_->ChatStop();
}

}  // namespace agent
