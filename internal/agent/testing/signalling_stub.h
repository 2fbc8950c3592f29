// Sessions without media for tests of the signalling client: Start sends a signed answer (with an
// all-zero own fingerprint) and, unless told otherwise, counts the console as checked at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/signalling/offer_session.h"

namespace agent::testing {

struct StubSessions {
  std::atomic<bool> failStart{false};
  std::atomic<bool> verifyOnStart{true};
  // Runs in the session's own call after each event is recorded: a test holds the caller there. Set
  // before the run starts.
  std::function<void(const std::string& event)> during;

  // What reached the sessions, in order: "start", "ice <candidate>", "reoffer <sdp>",
  // "end <reason> <tell>".
  std::vector<std::string> Events() const;
  void Record(std::string e);
  // Every session made, oldest first.
  std::vector<std::shared_ptr<OfferSession>> Made() const;

  SessionFactory Factory();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<OfferSession>> made_;
};

}  // namespace agent::testing
