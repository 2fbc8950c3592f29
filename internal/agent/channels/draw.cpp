/*
 * Serves one session's draw channel. The constructor arms a stop callback that clears the drawer
 * when the session ends, and handleText makes one drawer call only after size, strict-decoding,
 * validity and rate checks.
 */
#include "internal/agent/channels/draw.h"

#include <vector>

#include "internal/protocol/checks.h"
#include "internal/protocol/json.h"

namespace agent {

drawSession::drawSession(std::shared_ptr<Drawer> d, std::stop_token done, const base::Clock& clock)
    : d_(std::move(d)), clock_(clock) {
  // The callback keeps its own copy of the drawer pointer; std::stop_callback runs it at once if
  // stop was already requested.
  cleanup_.emplace(std::move(done), std::function<void()>([d = d_] { d->DrawClear(); }));
}

void drawSession::handleText(std::string_view msg) {
  if (msg.size() > kMaxDrawMessage) return;
  protocol::DrawMsg m;
  if (!protocol::DecodeStrict(msg, m, {"k"}) || !m.Valid()) return;
  {
    std::lock_guard g(mu_);
    // Only messages that decoded and validated use up the rate allowance.
    if (!rate_.allowN(clock_.Mono(), kDrawPerSecond, 1)) return;
  }
  const int c = static_cast<int>(m.c);
  if (m.k == "pt") {
    d_->DrawPoint(static_cast<int>(m.x), static_cast<int>(m.y), c);
  } else if (m.k == "line") {
    std::vector<int> pts(m.pts->begin(), m.pts->end());  // each 0..65535, as Valid checked
    d_->DrawLine(pts, c);
  } else {
    d_->DrawClear();
  }
}

std::shared_ptr<drawSession> newDrawSession(std::shared_ptr<Drawer> d, std::stop_token done, const base::Clock& clock) {
  return std::make_shared<drawSession>(std::move(d), std::move(done), clock);
}

}  // namespace agent
