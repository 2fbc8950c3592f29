// One WebSocket client connection (ws or wss), safe to use from several threads: one reader,
// writers serialised by the caller, a pinger, and a closer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/httpc/lookup.h"

namespace agent {

// The dial's name lookup (see httpc::Lookup): the dial gives up on it at its time-out or its stop.
using WsLookup = httpc::Lookup;

struct WsDialOptions {
  base::Duration timeout = std::chrono::seconds(20);  // lookup, connect and both handshakes together
  size_t readLimit = 65536;                           // bytes per message
  // Tests only: trust this CA file instead of the system's store.
  std::string caFile;
  // A stop cuts the dial short at any step, the name lookup included.
  std::stop_token stop = {};
  // Every time-out of the dial and of the connection is measured on this clock.
  const base::Clock* clock = &base::SystemClock();
  // Tests only: the name lookup; empty: the system's resolver.
  WsLookup lookup = {};
};

// Close code and reason that the peer sent, when a read ended with a closing handshake.
struct WsClosed {
  uint16_t code = 0;
  std::string reason;
};

// A read that received a binary message: the protocol is text only.
extern const base::Error ErrWsBinary;  // "binair bericht"

class WsConn {
 public:
  virtual ~WsConn() = default;
  // The next text message. A binary message fails with ErrWsBinary (the connection stays open). On
  // failure the error carries a WsClosed payload when the peer closed; after the peer's close frame the
  // connection is dropped if the server has not done so shortly after the closing handshake.
  virtual base::Result<std::string> Read() = 0;
  // One text message; the connection is dropped when it cannot be written within the timeout.
  virtual base::Status Write(std::string_view text, base::Duration timeout) = 0;
  // A ping that succeeds when the pong arrives within the timeout, counted from the call (a read must
  // be running). A stop, or the connection's Abort, ends the wait at once with a failure.
  virtual base::Status Ping(base::Duration timeout, std::stop_token stop) = 0;
  // A closing handshake with code and reason (bounded in time), then the connection is gone.
  virtual void Close(uint16_t code, std::string_view reason) = 0;
  // Drops the connection at once, without a closing handshake; pending calls fail.
  virtual void Abort() = 0;
};

base::Result<std::unique_ptr<WsConn>> DialWs(std::string_view url, const WsDialOptions& opts = {});

}  // namespace agent
