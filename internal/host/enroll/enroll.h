// Enrolment: the device key proven to the server once, together with a one-time installation code;
// the server answers with the device identifier it recorded. One WebSocket connection, one message
// each way, within a time limit that covers connecting, sending and reading.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/signer.h"

namespace enroll {

// The key that proves the PC: the device key.
using Signer = base::Signer;

inline constexpr base::Duration kTimeLimit = std::chrono::seconds(30);

struct Options {
  base::Duration timeLimit = kTimeLimit;  // connecting, sending and reading together
  // Tests only: trust this CA file instead of the system's store.
  std::string caFile;
  // The request's time stamp and the time limit come from this clock.
  const base::Clock* clock = &base::SystemClock();
};

// The installation code as the server takes it (lower case, without blanks and hyphens), or the
// error that it does not have the form of one.
base::Result<std::string> CheckCode(std::string_view code);

// Enrols the key at the server (a ws or wss URL, dialled as given) with the installation code; gives
// the device identifier that the server confirmed, which is always the key's own. A stop cuts the
// exchange short. Error texts are the user's: the server's own message when it refuses.
base::Result<std::string> Enroll(std::stop_token stop, std::string_view serverURL, std::string_view code,
                                 Signer& key, std::string_view host, std::string_view os, std::string_view build,
                                 const Options& opts = {});

}  // namespace enroll
