// One WebSocket client connection (ws or wss), safe to use from several threads: one reader,
// writers serialised by the caller, a pinger, and a closer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace agent {

struct WsDialOptions {
  base::Duration timeout = std::chrono::seconds(20);
  size_t readLimit = 65536;  // bytes per message
  // Tests only: trust this CA file instead of the system's store.
  std::string caFile;
};

// Close code and reason that the peer sent, when a read ended with a closing handshake.
struct WsClosed {
  uint16_t code = 0;
  std::string reason;
};

class WsConn {
 public:
  virtual ~WsConn() = default;
  // The next message (text or binary). On failure the error carries a WsClosed payload when the peer closed.
  virtual base::Result<std::string> Read() = 0;
  // One text message; the connection is dropped when it cannot be written within the timeout.
  virtual base::Status Write(std::string_view text, base::Duration timeout) = 0;
  // A ping that succeeds when the pong arrives within the timeout (a read must be running).
  virtual base::Status Ping(base::Duration timeout) = 0;
  // A closing handshake with code and reason (bounded in time), then the connection is gone.
  virtual void Close(uint16_t code, std::string_view reason) = 0;
  // Drops the connection at once, without a closing handshake; pending calls fail.
  virtual void Abort() = 0;
};

base::Result<std::unique_ptr<WsConn>> DialWs(std::string_view url, const WsDialOptions& opts = {});

}  // namespace agent
