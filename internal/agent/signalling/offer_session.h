// The seam between the signalling client and the session that an accepted offer starts.
//
// The signalling client verifies an offer, makes it the run's one active session through a
// SessionFactory, and from then on only hands the session what arrives for it (remote candidates,
// renegotiations, the server's end) and asks it whether it has ended. The session reaches back
// through SessionHost: it sends on the signalling connection, writes notices, and when it ends it
// clears itself from the run and cancels the run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/agent/signer.h"
#include "internal/agent/writer.h"
#include "internal/base/error.h"
#include "internal/protocol/json.h"
#include "internal/protocol/signal.h"
#include "internal/trust/offer.h"

namespace agent {

struct Options;
class OfferSession;

// What a session may ask of the run that carries it. Safe to call from any thread.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Sends one message whose d is the already written JSON record; the run's send lock and time-out apply.
  virtual base::Status Send(std::string_view type, std::span<const uint8_t> sid, std::string_view record) = 0;
  // The same, given up once limit has passed, the wait for the send lock included (never later than Send).
  virtual base::Status SendWithin(std::string_view type, std::span<const uint8_t> sid, std::string_view record,
                                  base::Duration limit) = 0;
  // A notice: written to Out with a line end and shown to the user.
  virtual void Say(std::string_view text) = 0;
  virtual Writer& Out() = 0;
  // The run's options with the defaults applied.
  virtual const Options& Opts() const = 0;
  // The key of the run (device key or the attended mode's key).
  virtual Signer& Key() = 0;
  virtual bool HostMode() const = 0;
  // The latest processor load that the run sampled.
  virtual double CPU() const = 0;
  // Stopped when the run ends.
  virtual std::stop_token RunToken() const = 0;
  // If s is the active session, it stops being active (and OnActive hears false first). A run that has
  // ended waits for its active session's end: once s is no longer active, the run may go at any moment.
  virtual void ClearActive(const OfferSession* s) = 0;
  // Ends the run: its tasks stop and its connection closes.
  virtual void CancelRun() = 0;

  template <class T>
  base::Status SendRecord(std::string_view type, std::span<const uint8_t> sid, const T& record) {
    auto d = protocol::EncodeJSON(record);
    if (!d) return std::unexpected(d.error());
    return Send(type, sid, *d);
  }
};

// Marks the calling thread, while the mark lives, as one that every session shares (the signalling read
// loop): a session's end begun there hands the end's waits to the session's own task and returns at once.
class SharedThread {
 public:
  SharedThread() : outer_(here_) { here_ = true; }
  ~SharedThread() { here_ = outer_; }
  SharedThread(const SharedThread&) = delete;
  SharedThread& operator=(const SharedThread&) = delete;
  static bool Here() { return here_; }

 private:
  bool outer_;
  static inline thread_local bool here_ = false;
};

// One accepted offer, from the answer to its end.
class OfferSession {
 public:
  virtual ~OfferSession() = default;
  // Answers the offer. An error ends the session with "opzetten mislukt" (the caller does that).
  virtual base::Status Start() = 0;
  virtual void AddRemoteICE(const protocol::ICECandidate& c) = 0;
  // A renegotiation; the read loop calls it, so whatever waits (the media library's steps) is left to the
  // session's own task.
  virtual void Reoffer(std::string sdp) = 0;
  // Ends the session once; later calls do nothing. The last step clears it from the run
  // (SessionHost::ClearActive) and cancels the run (SessionHost::CancelRun). On a SharedThread it may
  // return before that step.
  virtual void End(std::string_view localReason, bool tellServer) = 0;
  virtual bool Ended() const = 0;
  // Waits until the session has ended (true) or st is stopped (false).
  virtual bool WaitEnded(std::stop_token st) = 0;
  // The console's certificate has been checked.
  virtual bool Verified() const = 0;
  virtual std::span<const uint8_t> SessionID() const = 0;
  // The offer's resume token; resuming needs exactly kResumeTokenLen bytes.
  virtual std::span<const uint8_t> ResumeToken() const = 0;
};

inline constexpr size_t kResumeTokenLen = 32;

// What the factory is given for one offer that passed every check.
struct SessionRequest {
  protocol::Bytes sid;
  trust::Verified verified;
  protocol::Offer offer;
};

// Makes the session record; called under the run's state lock, so it must not block.
using SessionFactory = std::function<std::shared_ptr<OfferSession>(SessionHost& host, SessionRequest req)>;

// The factory used when a run is not given one, and the one-time work of its first session.
SessionFactory DefaultSessionFactory();
void PrepareDefaultSessions();

}  // namespace agent

namespace agent {

// A session without media: it keeps the record of an accepted offer and ends the way every session
// ends (end to the server when asked, the session-log entry, the notices, clearing itself from the
// run and cancelling it). Start fails unless a subclass answers the offer.
class BasicSession : public OfferSession {
 public:
  BasicSession(SessionHost& host, SessionRequest req) : host_(host), req_(std::move(req)) {}

  base::Status Start() override;
  void AddRemoteICE(const protocol::ICECandidate&) override {}
  void Reoffer(std::string) override {}
  void End(std::string_view localReason, bool tellServer) override;
  bool Ended() const override;
  bool WaitEnded(std::stop_token st) override;
  bool Verified() const override { return verified_.load(); }
  std::span<const uint8_t> SessionID() const override { return req_.sid.span(); }
  std::span<const uint8_t> ResumeToken() const override { return req_.offer.resume.span(); }

 protected:
  SessionHost& host_;
  const SessionRequest req_;
  std::atomic<bool> verified_{false};
  std::atomic<bool> started_{false};
  base::Duration startedAt_{0};  // monotonic, set with started_

 private:
  std::once_flag endOnce_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
};

// "1h2m3s", "2m0s", "59s": whole hours, minutes and seconds, rounded to the nearest second.
std::string SessionDuration(base::Duration d);

}  // namespace agent
