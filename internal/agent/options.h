// The record an agent run is started with, and its defaults.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/platform.h"
#include "internal/agent/session/session_log.h"
#include "internal/agent/signer.h"
#include "internal/agent/ui.h"
#include "internal/agent/webrtc/webrtc.h"
#include "internal/agent/writer.h"
#include "internal/base/clock.h"
#include "internal/protocol/bundle.h"
#include "internal/trust/policy.h"

namespace agent {

inline constexpr base::Duration kDefaultConsentTimeout = std::chrono::seconds(180);
inline constexpr base::Duration kDefaultMaxSession = std::chrono::hours(8);

struct Options {
  // WebSocket URL of the server's agent endpoint.
  std::string ServerURL;
  // Trust roots, lowest accepted bundle serial, clock.
  trust::Policy Policy;
  // Required.
  std::shared_ptr<agent::Platform> Platform;
  // Required; owned by the caller and kept open for the whole run.
  SessionLog* Log = nullptr;
  // Console output (status lines); none: discarded.
  std::shared_ptr<Writer> Out;
  // None: a user interface that does nothing.
  std::shared_ptr<agent::UI> UI;
  // Sent in hello.
  std::string Host;
  std::string User;
  std::string OS;
  std::string Build;
  // Sent in hello in the attended mode only.
  std::string Link;
  // The device key; none selects the attended mode with a key made for the run.
  std::shared_ptr<Signer> DeviceKey;
  // Called with every bundle that passed verification.
  std::function<void(const protocol::Bundle&)> OnBundle;
  // After this the agent reconnects to fetch a fresh bundle; 0 or less: never.
  base::Duration BundleRefresh{0};
  // True when an offer is taken on, false when that session is cleared.
  std::function<void(bool)> OnActive;
  // Host names that the relay and STUN URLs of an offer may name; empty: any host.
  std::vector<std::string> TURNHosts;
  // How long the user may take to answer a consent question; 0: kDefaultConsentTimeout.
  base::Duration ConsentTimeout{0};
  // Longest session; 0: kDefaultMaxSession.
  base::Duration MaxSession{0};
  // Adjusts the peer-connection settings after the agent's own.
  std::function<void(PeerConfig&)> SettingEngine;
};

// The options with the defaults of a run filled in: consent time-out, maximum session, a discarding
// console and a user interface that does nothing.
Options WithDefaults(Options o);

}  // namespace agent
