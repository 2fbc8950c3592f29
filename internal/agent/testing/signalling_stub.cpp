/*
 * Implements the stub sessions. The factory makes one StubSession per request and keeps it in
 * made_, and each session reports what reaches it through Record. A test reads these events back
 * with Events or follows them live through during. The StubSessions object must outlive the
 * factory and every session, because the factory's lambda and each session keep a pointer or
 * reference to it.
 */
#include "internal/agent/testing/signalling_stub.h"

#include "internal/protocol/signing.h"

namespace agent::testing {

namespace {

class StubSession final : public BasicSession {
 public:
  StubSession(SessionHost& host, SessionRequest req, StubSessions& ctl) : BasicSession(host, std::move(req)), ctl_(ctl) {}

  base::Status Start() override {
    ctl_.Record("start");
    // With failStart set, Start fails right after recording "start", and no answer is sent.
    if (ctl_.failStart.load()) return base::Fail("stub: opzetten mislukt");
    protocol::Answer a{.type = std::string(protocol::kAnswerType),
                       .v = 1,
                       .session_id = req_.verified.descriptor.session_id,
                       .descriptor_hash = req_.verified.descriptor_hash,
                       .agent_fp = {.alg = "sha-256", .value = protocol::Bytes(32, 0)}};
    auto json = protocol::EncodeJSON(a);
    if (!json) return std::unexpected(json.error());
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(json->data()), json->size());
    // The answer JSON is signed with the host's key under the answer context, and those same bytes
    // travel with the signature.
    auto sig = host_.Key().Sign(protocol::ContextText(protocol::Context::kAnswer), bytes);
    if (!sig) return std::unexpected(sig.error());
    protocol::AnswerMsg m{.sdp = "v=0\r\n",
                          .answer_b64 = protocol::Bytes(bytes.begin(), bytes.end()),
                          .answer_sig = protocol::Bytes(sig->begin(), sig->end())};
    // Started and checked before the answer leaves, so that a test reacting to the answer sees both.
    startedAt_ = base::SystemClock().Mono();
    started_.store(true);
    if (ctl_.verifyOnStart.load()) verified_.store(true);
    return host_.SendRecord(protocol::msg::kAnswer, req_.sid.span(), m);
  }
  void AddRemoteICE(const protocol::ICECandidate& c) override { ctl_.Record("ice " + c.candidate); }
  void Reoffer(std::string sdp) override { ctl_.Record("reoffer " + sdp); }
  void End(std::string_view reason, bool tell) override {
    // Only the first End records an event, because a later call finds the session already ended.
    if (!Ended()) ctl_.Record(std::string("end ") + std::string(reason) + (tell ? " 1" : " 0"));
    BasicSession::End(reason, tell);
  }

 private:
  StubSessions& ctl_;
};

}  // namespace

std::vector<std::string> StubSessions::Events() const {
  std::lock_guard g(mu_);
  return events_;
}

void StubSessions::Record(std::string e) {
  {
    std::lock_guard g(mu_);
    events_.push_back(e);
  }
  // during runs after mu_ is released, so it may call Events or Made without deadlocking.
  if (during) during(e);
}

std::vector<std::shared_ptr<OfferSession>> StubSessions::Made() const {
  std::lock_guard g(mu_);
  return made_;
}

SessionFactory StubSessions::Factory() {
  return [this](SessionHost& host, SessionRequest req) -> std::shared_ptr<OfferSession> {
    auto s = std::make_shared<StubSession>(host, std::move(req), *this);
    std::lock_guard g(mu_);
    // The session is stored under mu_, so Made from another thread sees it once the factory
    // returns.
    made_.push_back(s);
    return s;
  };
}

}  // namespace agent::testing
