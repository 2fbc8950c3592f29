// Offers: verification, the agent's own checks, consent, and refusals.
#include <algorithm>
#include <chrono>

#include "internal/agent/signalling/signalling.h"
#include "internal/protocol/b64.h"
#include "internal/protocol/checks.h"
#include "internal/protocol/signing.h"
#include "internal/trust/offer.h"

namespace agent {

namespace {

// Builds a refusal raised by the agent itself rather than by trust::CheckOffer; check and reason
// are copied into owned strings.
trust::Reject agentRefusal(std::string_view check, std::string_view reason, std::string detail) {
  return trust::Reject{.check = std::string(check), .reason = std::string(reason), .detail = std::move(detail)};
}

constexpr std::string_view kBusyDetail = "er loopt al een sessie of de verbinding wordt vernieuwd";

}  // namespace

// Registers the offer before it is verified, so candidates that arrive for its sid meanwhile are
// held; the caller passes the returned pointer on to HandleOffer.
std::shared_ptr<Agent::PendingOffer> Agent::AnnounceOffer(const protocol::Bytes& sid) {
  auto p = std::make_shared<PendingOffer>(PendingOffer{.sid = sid, .ice = {}});
  std::lock_guard g(mu_);
  pending_.push_back(p);
  return p;
}

void Agent::RemoteICE(std::span<const uint8_t> sid, const protocol::ICECandidate& c) {
  std::shared_ptr<OfferSession> s;
  {
    std::lock_guard g(mu_);
    auto same = [&](std::span<const uint8_t> id) { return std::ranges::equal(id, sid); };
    // A matching active session gets the candidate; otherwise every pending offer with this sid
    // keeps it, up to kHeldEarlyICE each, and any further ones are dropped.
    if (active_ && same(active_->SessionID())) {
      s = active_;
    } else {
      for (auto& p : pending_) {
        if (same(p->sid.span()) && p->ice.size() < kHeldEarlyICE) p->ice.push_back(c);
      }
    }
  }
  // Called after mu_ is released, so the session's work never runs under the run's state lock.
  if (s) s->AddRemoteICE(c);
}

void Agent::HandleOffer(std::shared_ptr<PendingOffer> pending, protocol::Offer offer) {
  namespace reason = protocol::reason;
  namespace check = protocol::check;
  const protocol::Bytes& sid = pending->sid;
  // However the offer ends, it no longer collects candidates; a session took them over if one was made.
  struct Unannounce {
    Agent& a;
    const PendingOffer* p;
    // Removal is by pointer, so it finds nothing when the pending offer was already erased on
    // acceptance; pending keeps the object alive for the whole call.
    ~Unannounce() {
      std::lock_guard g(a.mu_);
      std::erase_if(a.pending_, [&](const auto& q) { return q.get() == p; });
    }
  } unannounce{*this, pending.get()};

  std::optional<protocol::BundleEnvelope> bundle;
  {
    std::lock_guard g(mu_);
    // A snapshot of the bundle, so CheckOffer runs without holding mu_.
    bundle = bundle_;
  }
  trust::HostIdentity id;
  if (host_) {
    id.device_id = protocol::DeviceID(spki_);
    id.mode = std::string(kModeUnattended);
  } else {
    id.agent_key = protocol::Bytes(spki_.begin(), spki_.end());
    id.mode = std::string(kModeAttended);
  }

  auto res = trust::CheckOffer(o_.Policy, id, bundle ? &*bundle : nullptr, offer, &nonces_);
  if (!res.ok()) {
    // A failure without a reject of its own is reported as check C1, bundle invalid, with the
    // status text; such refusals are final.
    trust::Reject r = res.reject() ? *res.reject()
                                   : agentRefusal(check::kC1, reason::kBundleInvalid, res.status.error().Text());
    Reject(sid.span(), &res.verified, r, true);
    return;
  }
  const trust::Verified& v = res.verified;
  // The descriptor must name the same session as the message; this refusal is not final, so the
  // run keeps waiting for offers.
  if (v.descriptor.session_id != sid) {
    Reject(sid.span(), &v, agentRefusal(check::kC6, reason::kBadDescriptor, "sessie-id van het bericht wijkt af van de descriptor"),
           false);
    return;
  }

  std::shared_ptr<OfferSession> s;
  std::vector<protocol::ICECandidate> early;
  {
    std::unique_lock g(mu_);
    // Only one session per run: while one is active or the connection is being refreshed, a new
    // offer is refused as busy. mu_ is released first because Reject logs and sends on the
    // connection.
    if (active_ || closing_) {
      g.unlock();
      Reject(sid.span(), &v, agentRefusal(check::kC11, reason::kBusy, std::string(kBusyDetail)), false);
      return;
    }
    auto factory = in_.sessions ? in_.sessions : DefaultSessionFactory();
    // Making the session, setting active_, taking the held candidates and erasing the pending
    // offer happen under one lock, so RemoteICE from then on goes straight to the session and no
    // candidate falls between.
    s = factory(*this, SessionRequest{.sid = sid, .verified = v, .offer = offer});
    active_ = s;
    early = std::move(pending->ice);
    std::erase_if(pending_, [&](const auto& q) { return q == pending; });
  }
  if (o_.OnActive) o_.OnActive(true);
  // Candidates that came with the offer, before its session existed; the session holds them until its
  // answer has gone out.
  for (const auto& c : early) s->AddRemoteICE(c);

  if (host_) {
    // A platform without Availability skips this check; an empty reason means the host is
    // available.
    if (auto* av = dynamic_cast<Availability*>(o_.Platform.get())) {
      auto a = av->Unavailable();
      if (!a.reason.empty()) {
        trust::Reject r;
        if (a.reason == kUnavailableBusy) {
          r = agentRefusal(check::kC11, reason::kBusy, a.detail);
        } else if (a.reason == kUnavailableNoUser || a.reason == kUnavailableScreenLocked ||
                   a.reason == kUnavailableNoConsent) {
          r = agentRefusal(check::kC12, a.reason, a.detail);
        } else {
          // An unknown platform reason is reported as no user, its text quoted only when
          // protocol::PrintableText accepts it with a limit of 32, else as "?".
          r = agentRefusal(check::kC12, reason::kNoUser,
                           "onbekende reden van het platform: " +
                               (protocol::PrintableText(a.reason, 32) ? a.reason : std::string("?")));
        }
        // The session is cleared before Reject so the run is not left busy and Reject's Active
        // check sees no session.
        ClearActive(s.get());
        Reject(sid.span(), &v, r, false);
        return;
      }
    }
  } else {
    o_.Out->Write(fmt::format("{} van {} vraagt toestemming om uw computer over te nemen.\n", v.op.name, v.op.org));
    // Blocks until the user answers, the timeout passes or the run is stopped.
    auto answer = o_.Platform->Consent(run_.get_token(), v.op.name, v.op.org, o_.ConsentTimeout);
    if (answer != ConsentResult::Accepted) {
      ClearActive(s.get());
      if (answer == ConsentResult::TimedOut) {
        // For example, a 30-second ConsentTimeout gives "30" in the refusal's detail.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(o_.ConsentTimeout).count();
        Reject(sid.span(), &v,
               agentRefusal(check::kC12, reason::kConsentTimeout, fmt::format("geen antwoord binnen {} seconden", secs)),
               true);
      } else {
        Reject(sid.span(), &v, agentRefusal(check::kC12, reason::kConsentDenied, "de klant klikte op Weigeren"), true);
      }
      return;
    }
  }

  // The session may have ended or the run stopped while consent was pending; then nothing is
  // logged as accepted and Start is never called.
  if (s->Ended() || run_.stop_requested()) {
    ClearActive(s.get());
    return;
  }

  o_.Log->Add(LogEntry{.Operator = v.op.id,
                       .Credential = v.credential.label,
                       .Mode = v.descriptor.mode,
                       .Outcome = std::string(kOutcomeAccepted),
                       .SessionID = protocol::EncodeB64(v.descriptor.session_id.span())});
  Finish(agent::Result::Normal);
  // A failed start ends the session and tells the server; End then clears it from the run and
  // cancels the run.
  if (auto st = s->Start(); !st) {
    SayF("De verbinding kon niet worden opgezet: {}", st.error().Text());
    s->End("opzetten mislukt", true);
  }
}

void Agent::Reject(std::span<const uint8_t> sid, const trust::Verified* v, const trust::Reject& r, bool final,
                   std::string_view notice) {
  namespace reason = protocol::reason;
  // The refusal is logged in the agent's own mode unless a descriptor hash is present, in which
  // case the descriptor's mode and session id are used.
  LogEntry e{.Mode = OwnMode(),
             .Outcome = std::string(kOutcomeRefused),
             .Reason = r.reason,
             .Check = r.check,
             .Detail = r.detail};
  if (v) {
    e.Operator = v->op.id;
    e.Credential = v->credential.label;
    if (!v->descriptor_hash.empty()) {
      e.Mode = v->descriptor.mode;
      e.SessionID = protocol::EncodeB64(v->descriptor.session_id.span());
    }
  }
  o_.Log->Add(std::move(e));

  (void)SendMsg(protocol::msg::kReject, sid, protocol::Reject{.reason = r.reason});

  // An explicit notice overrides the reason-based texts below.
  if (!notice.empty()) {
    Say(notice);
  } else if (r.reason == reason::kBusy) {
    Say("Een tweede verzoek is geweigerd omdat er al een sessie loopt.");
  } else if (r.reason == reason::kNoUser || r.reason == reason::kNoConsent || r.reason == reason::kScreenLocked) {
    SayF("Farreach-sessie geweigerd: {}.", r.detail);
  } else if (r.reason == reason::kBundleExpired) {
    SayF("Verbinding geweigerd: {}", r.detail);
  } else if (r.reason == reason::kConsentDenied) {
    Say("U hebt de verbinding geweigerd.");
  } else if (r.reason == reason::kConsentTimeout) {
    Say("Er is niet op tijd toestemming gegeven; de verbinding is geweigerd.");
  } else {
    SayF("Verbinding geweigerd: de controle {} klopte niet ({}).", r.check, r.reason);
  }

  // Non-final refusals leave the run waiting for more offers; a final one in attended mode with no
  // active session also closes the connection with 1000.
  if (!final) return;
  Finish(agent::Result::Normal);
  if (!host_ && !Active()) {
    if (auto c = Conn()) c->Close(1000, "geweigerd");
  }
}

}  // namespace agent
