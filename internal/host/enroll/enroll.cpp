#include "internal/host/enroll/enroll.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/signalling/wsconn.h"
#include "internal/base/format.h"
#include "internal/httpc/client.h"
#include "internal/protocol/checks.h"
#include "internal/protocol/descriptor.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/signal.h"
#include "internal/protocol/signing.h"

namespace enroll {

namespace {

constexpr size_t kMaxAnswer = 65536;
constexpr size_t kMaxServerMessageChars = 200;

// Drops the connection when the time limit passes or the caller stops, whichever comes first, so
// that a read waiting for an answer that never comes returns. Stops watching when destroyed.
class Watchdog {
 public:
  Watchdog(agent::WsConn& conn, const base::Clock& clock, base::Duration left, std::stop_token stop)
      : thread_([this, &conn, &clock, left, stop](std::stop_token own) {
          // The caller's stop wakes the wait under the lock, so that it cannot slip in between the
          // wait's check and its sleep; the wait itself watches the watchdog's own stop.
          std::stop_callback wake(stop, [this] {
            std::lock_guard g(mu_);
            cv_.notify_all();
          });
          std::unique_lock l(mu_);
          clock.WaitFor(l, cv_, own, left, [&] { return stop.stop_requested(); });
          if (own.stop_requested()) return;
          fired_ = stop.stop_requested() ? httpc::ErrStopped : httpc::ErrTimeout;
          l.unlock();
          conn.Abort();
        }) {}
  ~Watchdog() {
    thread_.request_stop();
    thread_.join();
  }
  // Why the connection was dropped, when it was.
  std::optional<base::Error> Fired() {
    std::lock_guard g(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::Error> fired_;
  std::jthread thread_;
};

}  // namespace

base::Result<std::string> CheckCode(std::string_view code) {
  auto [normalized, valid] = protocol::NormalizeEnrollCode(code);
  if (!valid) return base::Fail("de installatiecode heeft niet de juiste vorm (16 tekens, a-z en 2-7)");
  return normalized;
}

base::Result<std::string> Enroll(std::stop_token stop, std::string_view serverURL, std::string_view code,
                                 Signer& key, std::string_view host, std::string_view os, std::string_view build,
                                 const Options& opts) {
  const base::Clock& clock = *opts.clock;
  auto checked = CheckCode(code);
  if (!checked) return std::unexpected(checked.error());
  const std::string& normalized = *checked;

  const std::vector<uint8_t> spki = key.SPKI();
  protocol::EnrollRequest req{.type = std::string(protocol::kTypeEnroll),
                              .v = protocol::kRecordVersion,
                              .code = normalized,
                              .device_key = protocol::Bytes(spki.begin(), spki.end()),
                              .host = std::string(host),
                              .os = std::string(os),
                              .build = std::string(build),
                              .created = clock.Now().RFC3339()};
  auto encoded = protocol::EncodeJSON(req);
  if (!encoded) return std::unexpected(encoded.error());
  // The request passes our own check before it is signed: what the server would refuse is not sent.
  if (auto checked = protocol::ParseEnrollRequest(*encoded); !checked) {
    return std::unexpected(base::Wrap(checked.error(), "aanmeldverzoek"));
  }
  const std::span<const uint8_t> reqBytes(reinterpret_cast<const uint8_t*>(encoded->data()), encoded->size());
  auto sig = key.Sign(protocol::ContextText(protocol::Context::kEnroll), reqBytes);
  if (!sig) return std::unexpected(sig.error());
  protocol::EnrollMsg msg{.device_key = protocol::Bytes(spki.begin(), spki.end()),
                          .request_b64 = protocol::Bytes(reqBytes.begin(), reqBytes.end()),
                          .sig = protocol::Bytes(sig->begin(), sig->end())};
  auto envelope = protocol::Marshal(protocol::msg::kEnroll, {}, msg);
  if (!envelope) return std::unexpected(envelope.error());

  // From here on one time limit covers connecting, sending and reading.
  const base::Duration start = clock.Mono();
  auto left = [&] { return std::max(base::Duration(0), opts.timeLimit - (clock.Mono() - start)); };
  auto conn = agent::DialWs(serverURL, agent::WsDialOptions{.timeout = opts.timeLimit,
                                                             .readLimit = kMaxAnswer,
                                                             .caFile = opts.caFile,
                                                             .stop = stop,
                                                             .clock = &clock});
  if (!conn) {
    return std::unexpected(base::WrapText(
        conn.error(), fmt::format("geen verbinding met {}: {}", serverURL, conn.error().Text())));
  }
  // Dropped without a closing handshake on every way out.
  struct Dropper {
    agent::WsConn& c;
    ~Dropper() { c.Abort(); }
  } dropper{**conn};
  Watchdog watchdog(**conn, clock, left(), stop);

  if (auto st = (*conn)->Write(*envelope, left()); !st) return std::unexpected(st.error());
  auto answer = (*conn)->Read();
  if (!answer) {
    const base::Error cause = watchdog.Fired().value_or(answer.error());
    return std::unexpected(base::Wrap(cause, "geen antwoord van de server"));
  }

  auto env = protocol::ParseEnvelope(*answer);
  if (!env) return std::unexpected(env.error());
  if (env->t == protocol::msg::kEnrolled) {
    protocol::Enrolled e;
    if (auto st = protocol::DecodeD(*env, e); !st) return std::unexpected(st.error());
    const std::string own = protocol::DeviceID(spki);
    if (e.device_id != own) {
      return base::Fail(
          fmt::format("server bevestigt device_id {}, verwacht {}", base::Quote(e.device_id), base::Quote(own)));
    }
    return e.device_id;
  }
  if (env->t == protocol::msg::kError) {
    protocol::Error e;
    if (auto st = protocol::DecodeD(*env, e); !st) return std::unexpected(st.error());
    // The server's words are shown to the user only when they are plain text; its code is not shown.
    if (!protocol::PrintableText(e.message, kMaxServerMessageChars)) return base::Fail("(onleesbare melding)");
    return base::Fail(e.message);
  }
  return base::Fail(fmt::format("onverwacht antwoord {}", base::Quote(env->t)));
}

}  // namespace enroll
