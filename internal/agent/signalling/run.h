// One run of the agent: one connection to the server, at most one accepted session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/agent/signalling/offer_session.h"
#include "internal/agent/options.h"
#include "internal/agent/result.h"
#include "internal/agent/signalling/wol.h"
#include "internal/agent/signalling/wsconn.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace agent {

// Every time-out and interval of the signalling client, in one place. Only tests change them (through
// RunWith); the service always runs with the defaults.
struct RunTimings {
  base::Duration dial = std::chrono::seconds(20);
  base::Duration send = std::chrono::seconds(10);
  base::Duration keepAlive = std::chrono::seconds(25);
  base::Duration pingTimeout = std::chrono::seconds(60);
  base::Duration cpuSample = std::chrono::seconds(1);
  base::Duration requestWindow = std::chrono::seconds(60);
  int requestLimit = 20;  // offers and nonce requests per window
  base::Duration resumeFirstDelay = std::chrono::milliseconds(500);
  base::Duration resumeMaxDelay = std::chrono::seconds(8);
  base::Duration resumeDial = std::chrono::seconds(10);  // per attempt: dial, and again write and read
  base::Duration refreshRetry = std::chrono::seconds(60);  // while a session runs
  base::Duration healthFirst = std::chrono::seconds(60);   // the first health report after welcome
};

using DialFunc = std::function<base::Result<std::unique_ptr<WsConn>>(std::string_view url, const WsDialOptions&)>;

// The parts of a run that tests replace.
struct RunInternals {
  RunTimings timings;
  const base::Clock* clock = &base::SystemClock();
  DialFunc dial = [](std::string_view url, const WsDialOptions& o) { return DialWs(url, o); };
  std::string caFile;  // tests only: the CA that a wss test server's certificate chains to
  SessionFactory sessions;  // empty: the WebRTC session
  // Done on a task of the run at its start, beside everything else: the one-time work of the process's
  // first session, so that its answer need not wait for it. Left empty with the default sessions, the
  // run does theirs.
  std::function<void()> prepare;
  WolEnv wol;
};

// The read limit of every connection. A longer message fails the read: the connection is closed with
// 1009 (message too big), the WebSocket code for exactly this, and the run ends as after a lost connection.
inline constexpr size_t kReadLimit = 65536;

// Runs until the session ends, the connection is lost for good, a protocol error, a bundle refresh or
// st is stopped. The error is set only after a protocol error, a failed dial, a failed hello or a
// failed key generation.
struct RunOutcome {
  agent::Result result = agent::Result::ConnectionFailed;
  std::optional<base::Error> err;
};
RunOutcome Run(std::stop_token st, Options o);
RunOutcome RunWith(std::stop_token st, Options o, RunInternals in);

// Wrapped by every failure that closes the connection as a protocol violation.
extern const base::Error ErrProtocol;  // "protocolfout van de server"

}  // namespace agent
