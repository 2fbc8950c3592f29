// The agent record of one run and its signalling operations. Internal to the agent: Run (run.h) is
// the way in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/signalling/offer_session.h"
#include "internal/agent/signalling/run.h"
#include "internal/base/loopmark.h"
#include "internal/protocol/envelope.h"
#include "internal/trust/nonce_store.h"
#include "internal/trust/reject.h"

namespace agent {

// The notices of the server's error codes.
std::string_view ServerErrorNotice(std::string_view code);

class Agent final : public SessionHost {
 public:
  Agent(Options o, RunInternals in, std::shared_ptr<Signer> key, std::stop_token caller);
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // SessionHost.
  base::Status Send(std::string_view type, std::span<const uint8_t> sid, std::string_view record) override;
  base::Status SendWithin(std::string_view type, std::span<const uint8_t> sid, std::string_view record,
                          base::Duration limit) override;
  void Say(std::string_view text) override;
  Writer& Out() override { return *o_.Out; }
  const Options& Opts() const override { return o_; }
  Signer& Key() override { return *key_; }
  bool HostMode() const override { return host_; }
  double CPU() const override { return cpu_.load(); }
  std::stop_token RunToken() const override { return run_.get_token(); }
  void ClearActive(const OfferSession* s) override;
  void CancelRun() override { run_.request_stop(); }

  template <class T>
  base::Status SendMsg(std::string_view type, std::span<const uint8_t> sid, const T& record) {
    return SendRecord(type, sid, record);
  }
  template <class... Args>
  void SayF(fmt::format_string<Args...> f, Args&&... args) {
    Say(fmt::format(f, std::forward<Args>(args)...));
  }

  // The connection in use, and replacing it (the old one is dropped).
  std::shared_ptr<WsConn> Conn();
  void ReplaceConn(std::shared_ptr<WsConn> c);

  // Dial, hello, the run's tasks, the read loop and the end of the run.
  RunOutcome Execute();

  // One message, as the read loop handles it; an error is a protocol violation.
  base::Status Dispatch(const protocol::Envelope& env);
  // Reads and dispatches until the connection fails (that error) or a protocol violation (an error
  // wrapping ErrProtocol; the connection was closed with 1008).
  base::Status ReadLoop();

  bool AllowRequest();
  void Finish(agent::Result r);
  agent::Result CurrentResult();
  std::shared_ptr<OfferSession> Session(std::span<const uint8_t> sid);
  std::shared_ptr<OfferSession> Active();

  // Offer handling. An offer is announced by the read loop before its task starts, so that candidates
  // that follow it before its session exists are held for it (up to kHeldEarlyICE per offer).
  struct PendingOffer {
    protocol::Bytes sid;
    std::vector<protocol::ICECandidate> ice;
  };
  static constexpr size_t kHeldEarlyICE = 64;
  std::shared_ptr<PendingOffer> AnnounceOffer(const protocol::Bytes& sid);
  void HandleOffer(std::shared_ptr<PendingOffer> pending, protocol::Offer offer);
  // A remote candidate: to the active session when the id names it, else held for an offer with that
  // id still being checked, else dropped.
  void RemoteICE(std::span<const uint8_t> sid, const protocol::ICECandidate& c);
  // notice replaces the user's notice of the refusal's reason, when given.
  void Reject(std::span<const uint8_t> sid, const trust::Verified* v, const trust::Reject& r, bool final,
              std::string_view notice = {});

  // Reconnecting and the bundle refresh.
  bool Reconnect(const std::shared_ptr<OfferSession>& s);
  void RefreshLoop(std::stop_token st, base::Duration interval);

 private:
  // The read loop for the service's watchdog: busy while it handles a message and from the run's end
  // on, idle while it reads or waits on its connection. First, so that it outlives the rest.
  base::LoopMark readMark_{"lezen"};

  base::Status Welcome(const protocol::Envelope& env);
  base::Status ServerError(const protocol::Envelope& env);
  base::Status HostChallenge(const protocol::Envelope& env);
  // One message within limit, the wait for the send lock included. A message that got no turn within it
  // drops the connection when dropWithoutTurn (as one whose write ran over always does).
  base::Status SendBy(std::string_view type, std::span<const uint8_t> sid, std::string_view record,
                      base::Duration limit, bool dropWithoutTurn);
  void KeepAlive(std::stop_token st);
  void CPUSampler(std::stop_token st);
  void EndWatcher(std::stop_token st);
  // Starts f as a task of the run (named for the log); an error, told on Out, when no thread could be
  // made for it: the caller decides what the run does without it.
  base::Status StartTask(std::string_view name, std::function<void(std::stop_token)> f);
  std::string OwnMode() const;

  Options o_;
  RunInternals in_;
  const RunTimings& t_;
  const base::Clock& clock_;
  std::shared_ptr<Signer> key_;
  std::vector<uint8_t> spki_;
  const bool host_;
  trust::NonceStore nonces_;

  std::stop_token caller_;
  std::stop_source run_;

  // Every write to the connection, one at a time; a send waits for it within its own limit.
  std::timed_mutex sendMu_;
  std::mutex wsMu_;    // the connection reference
  std::shared_ptr<WsConn> ws_;

  std::mutex mu_;  // the state lock
  bool welcomed_ = false;
  bool challenged_ = false;
  std::optional<protocol::BundleEnvelope> bundle_;
  std::shared_ptr<OfferSession> active_;
  bool clearing_ = false;  // ClearActive tells OnActive about active_, which goes next
  std::vector<std::shared_ptr<PendingOffer>> pending_;  // offers whose task has not made a session yet
  bool closing_ = false;
  std::optional<base::Duration> requestWindow_;
  int requestCount_ = 0;
  agent::Result result_ = agent::Result::ConnectionFailed;

  std::atomic<double> cpu_{0};

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

}  // namespace agent
