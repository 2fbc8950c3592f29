#include "internal/trust/offer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/trust/crypto.h"
#include "internal/trust/testing/signer.h"

namespace trust {
namespace {

using testing::Bytes;

// One offer, valid unless a test changes something: anna's bundle passkey, this host's device, an
// unattended session, a nonce from the store and the console's fingerprint in every SDP line.
struct OfferFixture {
  testing::World w;
  base::FakeClock clock;
  NonceStore store{clock};
  Nonce nonce = store.Issue();
  testing::DescriptorSpec d = w.Descriptor(w.anna, "anna", nonce);
  const testing::Passkey* signer = &w.anna;
  testing::AssertOptions opts = w.Assertion();
  std::optional<std::string> chain;
  std::string sdp = testing::OfferSDP(w.console_fp);
  Policy policy = w.Policy();
  HostIdentity host = w.Host();
  std::function<void(testing::SignedBundle&)> edit_envelope;
  std::optional<Bytes> descriptor;   // replaces d.JSON()
  std::optional<std::string> proof;  // replaces the signer's assertion
  bool no_bundle = false;
  bool no_store = false;

  // Keys admitted by chains: k1 by anna, k2 by k1, k3 by k2.
  testing::Passkey k1, k2, k3;

  testing::ChainLink Link(const testing::Passkey& by, const testing::ApprovalSpec& a) const {
    return testing::Approve(by, a, w.Assertion());
  }
  // anna -> k1 -> k2 -> k3, each an approver with the unattended right; the offer is signed by k3.
  void UseThreeLinkChain() {
    const testing::ChainLink links[] = {
        Link(w.anna, w.Approval(k1, "anna", true, true)),
        Link(k1, w.Approval(k2, "anna", true, true)),
        Link(k2, w.Approval(k3, "anna", false, true)),
    };
    chain = testing::ChainJSON(links);
    signer = &k3;
    d.credential_id = k3.ID();
  }

  OfferCheck Run() {
    testing::SignedBundle env = w.Signed();
    if (edit_envelope) edit_envelope(env);
    const protocol::BundleEnvelope rec = env.Record();
    const Bytes desc = descriptor ? *descriptor : testing::ToBytes(d.JSON());
    testing::Offer offer;
    offer.descriptor = desc;
    offer.proof = proof ? *proof : signer->Assert(testing::SessionChallenge(desc), opts);
    offer.sdp = sdp;
    offer.chain = chain;
    return CheckOffer(policy, host, no_bundle ? nullptr : &rec, offer.Record(), no_store ? nullptr : &store);
  }
};

struct RefusalCase {
  const char* name;
  std::function<void(OfferFixture&)> setup;
  std::string check;
  std::string reason;
  std::string detail;
  bool detail_is_prefix = false;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST(CheckOffer, EveryCheckRefusesWithItsIdReasonAndDetail) {
  const RefusalCase cases[] = {
      // C1: the bundle and its signature.
      {"no bundle", [](OfferFixture& f) { f.no_bundle = true; }, "C1", "bundle_invalid", "geen bundel"},
      {"envelope rules", [](OfferFixture& f) { f.edit_envelope = [](auto& e) { e.sig.resize(63); }; }, "C1",
       "bundle_invalid", "envelop: handtekening heeft een ongeldige lengte"},
      {"dev root, even when trusted",
       [](OfferFixture& f) {
         f.w.root_id = "dev-laptop";
         f.policy.roots.emplace("dev-laptop", f.w.root.Public());
       },
       "C1", "bundle_invalid", R"(root "dev-laptop" is in deze build niet toegestaan)"},
      {"unknown root", [](OfferFixture& f) { f.w.root_id = "root-2"; }, "C1", "bundle_invalid",
       R"(root "root-2" is onbekend)"},
      {"root key of the wrong length", [](OfferFixture& f) { f.policy.roots["root-1"].push_back(0); }, "C1",
       "bundle_invalid", R"(root "root-1" is onbekend)"},
      {"signature", [](OfferFixture& f) { f.edit_envelope = [](auto& e) { e.sig[0] ^= 1; }; }, "C1",
       "bundle_invalid", "handtekening van de bundel klopt niet"},
      {"signed content that does not parse", [](OfferFixture& f) { f.w.bundle.type = "brindlemark.other"; }, "C1",
       "bundle_invalid", "inhoud: type of v klopt niet"},
      // C2: rollback and validity.
      {"rollback", [](OfferFixture& f) { f.policy.min_serial = 11; }, "C2", "bundle_rollback",
       "serial 10 is lager dan 11"},
      {"expired",
       [](OfferFixture& f) { f.w.bundle.expires = f.w.now; }, "C2", "bundle_expired",
       "de bundel is geldig van 2026-05-31T12:00:00Z tot 2026-06-01T12:00:00Z, en de klok van deze pc staat op "
       "2026-06-01T12:00:00Z. Staat de klok van deze pc verkeerd, dan lijkt een geldige bundel verlopen"},
      // C3: the proof's type and form.
      {"proof type not allowed", [](OfferFixture& f) { f.opts.proof_type = "passkey-rs256"; }, "C3", "proof_type",
       R"(bewijstype "passkey-rs256" is in deze build niet toegestaan)"},
      {"proof type empty", [](OfferFixture& f) { f.proof = R"({"credential_id":"AA"})"; }, "C3", "proof_type",
       R"(bewijstype "" is in deze build niet toegestaan)"},
      {"proof with a member twice",
       [](OfferFixture& f) { f.proof = R"({"type":"webauthn-es256","type":"webauthn-es256"})"; }, "C3",
       "proof_type", R"(bewijs: dubbele sleutel "type")"},
      {"proof with an unknown member",
       [](OfferFixture& f) {
         f.proof = f.signer->Assert(testing::SessionChallenge(testing::ToBytes(f.d.JSON())), f.opts);
         f.proof->insert(1, R"("extra":1,)");
       },
       "C3", "proof_type", R"(bewijs van type "webauthn-es256" is ongeldig: )", true},
      // C4a: where the credential comes from.
      {"bundle credential with a chain", [](OfferFixture& f) { f.chain = "null"; }, "C4a", "unknown_credential",
       "een credential uit de bundel komt zonder goedkeuringsketen"},
      {"credential not in the bundle",
       [](OfferFixture& f) {
         f.signer = &f.k1;
         f.d.credential_id = f.k1.ID();
       },
       "C4a", "unknown_credential", "credential uit het bewijs staat niet in de bundel"},
      // C4c: the approval chain.
      {"chain that is not a list",
       [](OfferFixture& f) {
         f.signer = &f.k1;
         f.chain = "null";
       },
       "C4c", "approval_invalid", "keten: verwacht een JSON-lijst"},
      {"chain for another credential",
       [](OfferFixture& f) {
         const testing::ChainLink link = f.Link(f.w.anna, f.w.Approval(f.k1, "anna", true, true));
         f.chain = testing::ChainJSON(std::span(&link, 1));
         f.signer = &f.k2;
         f.d.credential_id = f.k2.ID();
       },
       "C4c", "approval_invalid", "de keten hoort niet bij het credential uit het bewijs"},
      {"expired approval",
       [](OfferFixture& f) {
         testing::ApprovalSpec a = f.w.Approval(f.k1, "anna", false, true);
         a.expires = f.w.now;
         const testing::ChainLink link = f.Link(f.w.anna, a);
         f.chain = testing::ChainJSON(std::span(&link, 1));
         f.signer = &f.k1;
         f.d.credential_id = f.k1.ID();
       },
       "C4c", "approval_expired", "schakel 1 is verlopen op 2026-06-01T12:00:00Z"},
      // C5: the descriptor's bytes and the assertion.
      {"empty descriptor", [](OfferFixture& f) { f.descriptor = Bytes{}; }, "C5", "bad_signature",
       "descriptor ontbreekt of is te groot"},
      {"descriptor of 4097 bytes", [](OfferFixture& f) { f.descriptor = Bytes(4097, ' '); }, "C5", "bad_signature",
       "descriptor ontbreekt of is te groot"},
      {"client data type", [](OfferFixture& f) { f.opts.type = "webauthn.create"; }, "C5a", "bad_origin",
       R"(client_data_json.type is "webauthn.create")"},
      {"origin outside the bundle", [](OfferFixture& f) { f.opts.origin = "https://evil.test"; }, "C5a",
       "bad_origin", R"(origin "https://evil.test" staat niet in de bundel)"},
      {"cross origin", [](OfferFixture& f) { f.opts.cross_origin = true; }, "C5a", "bad_origin",
       "crossOrigin is true"},
      {"challenge of another descriptor",
       [](OfferFixture& f) { f.opts.challenge_text = testing::B64(testing::SessionChallenge(testing::ToBytes("x"))); },
       "C5b", "bad_challenge", "challenge hoort niet bij deze descriptor"},
      {"relying party", [](OfferFixture& f) { f.opts.rp_id = "evil.test"; }, "C5c", "bad_rp",
       R"(rpIdHash hoort niet bij "console.brindlemark.test")"},
      {"no user verification", [](OfferFixture& f) { f.opts.flags = 0x01; }, "C5d", "no_user_verification",
       "vlaggen UP en UV staan niet allebei aan"},
      {"passkey signature", [](OfferFixture& f) { f.opts.corrupt_signature = true; }, "C5e", "bad_signature",
       "WebAuthn-handtekening klopt niet"},
      // C6: a signed descriptor that does not parse.
      {"malformed descriptor", [](OfferFixture& f) { f.d.mode = "Unattended"; }, "C6", "bad_descriptor",
       "mode onbekend"},
      // C4b: descriptor and proof disagree.
      {"descriptor names another credential", [](OfferFixture& f) { f.d.credential_id = f.w.bert.ID(); }, "C4b",
       "unknown_credential", "credential_id in bewijs en descriptor verschillen"},
      {"descriptor names another operator", [](OfferFixture& f) { f.d.op = "bert"; }, "C4b", "unknown_credential",
       R"(credential hoort niet bij operator "bert")"},
      // C7: the target.
      {"another device", [](OfferFixture& f) { f.d.device_id = testing::B64(Bytes(16, 7)); }, "C7", "wrong_target",
       "device_id is niet het ID van deze agent"},
      {"device target on an attended host",
       [](OfferFixture& f) { f.host = HostIdentity{testing::Passkey().SPKI(), "", "attended"}; }, "C7",
       "wrong_target", "device_id is niet het ID van deze agent"},
      {"agent key on a device host",
       [](OfferFixture& f) {
         f.d.device_id.clear();
         f.d.agent_key = testing::Passkey().SPKI();
       },
       "C7", "wrong_target", "agent_key is niet de sleutel van deze agent"},
      {"another agent key",
       [](OfferFixture& f) {
         f.d.device_id.clear();
         f.d.agent_key = testing::Passkey().SPKI();
         f.host = HostIdentity{testing::Passkey().SPKI(), "", "unattended"};
       },
       "C7", "wrong_target", "agent_key is niet de sleutel van deze agent"},
      // C8: the mode.
      {"attended descriptor on a device host", [](OfferFixture& f) { f.d.mode = "attended"; }, "C8", "wrong_mode",
       R"(mode "attended" past niet bij deze agent (unattended))"},
      {"credential without the unattended right",
       [](OfferFixture& f) {
         f.signer = &f.w.bert;
         f.d.credential_id = f.w.bert.ID();
         f.d.op = "bert";
       },
       "C8", "proof_type",
       "deze sleutel mag geen Farreach-sessies starten (unattended staat niet in de bundel of de goedkeuring)"},
      // C9: the nonce.
      {"no nonce store", [](OfferFixture& f) { f.no_store = true; }, "C9", "nonce_invalid",
       "nonce onbekend, verlopen of al gebruikt"},
      {"nonce never issued", [](OfferFixture& f) { f.d.agent_nonce = Bytes(32, 9); }, "C9", "nonce_invalid",
       "nonce onbekend, verlopen of al gebruikt"},
      {"nonce expired", [](OfferFixture& f) { f.clock.Advance(std::chrono::seconds(61)); }, "C9", "nonce_invalid",
       "nonce onbekend, verlopen of al gebruikt"},
      // C10: the SDP's fingerprints.
      {"SDP too large", [](OfferFixture& f) { f.sdp += Repeat('x', 32769 - f.sdp.size()); }, "C10",
       "fingerprint_mismatch", "SDP te groot"},
      {"SDP without fingerprint", [](OfferFixture& f) { f.sdp = "v=0\r\n"; }, "C10", "fingerprint_mismatch",
       "geen fingerprint in de SDP"},
      {"one media section with another fingerprint",
       [](OfferFixture& f) { f.sdp = testing::OfferSDP(f.w.console_fp, "\r\n", {f.w.console_fp, Bytes(32, 1)}); },
       "C10", "fingerprint_mismatch", "fingerprint in de offer is niet console_fp"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    OfferFixture f;
    c.setup(f);
    const OfferCheck r = f.Run();
    ASSERT_FALSE(r.ok());
    const Reject* rej = r.reject();
    ASSERT_NE(rej, nullptr) << r.status.error().Text();
    EXPECT_EQ(rej->check, c.check);
    EXPECT_EQ(rej->reason, c.reason);
    EXPECT_TRUE(protocol::ReasonFitsCheck(rej->reason, rej->check));
    if (c.detail_is_prefix) {
      EXPECT_TRUE(rej->detail.starts_with(c.detail)) << rej->detail;
    } else {
      EXPECT_EQ(rej->detail, c.detail);
    }
    EXPECT_EQ(r.status.error().Text(), rej->detail);
  }
}

TEST(CheckOffer, ThreeLinkChainIsAcceptedOnceAndReplayIsRefused) {
  OfferFixture f;
  f.UseThreeLinkChain();
  const Bytes desc = testing::ToBytes(f.d.JSON());
  const OfferCheck r = f.Run();
  ASSERT_TRUE(r.ok()) << r.status.error().Text();
  const Verified& v = r.verified;
  const crypto::Digest want = crypto::Sha256(desc);
  EXPECT_EQ(v.descriptor_hash, Bytes(want.begin(), want.end()));
  EXPECT_TRUE(v.approved);
  EXPECT_EQ(v.proof_type, "webauthn-es256");
  EXPECT_EQ(v.op.id, "anna");
  EXPECT_EQ(v.credential.id, f.k3.ID());
  EXPECT_EQ(v.credential.spki, f.k3.SPKI());
  EXPECT_EQ(v.credential.label, "Werkplek (goedgekeurd)");
  EXPECT_TRUE(v.credential.unattended);
  EXPECT_EQ(v.descriptor.agent_nonce, Bytes(f.nonce.begin(), f.nonce.end()));
  EXPECT_EQ(v.bundle.serial, 10u);

  const OfferCheck replay = f.Run();
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.reject()->check, "C9");
}

TEST(CheckOffer, DirectCredentialIsAccepted) {
  OfferFixture f;
  const OfferCheck r = f.Run();
  ASSERT_TRUE(r.ok()) << r.status.error().Text();
  EXPECT_FALSE(r.verified.approved);
  EXPECT_EQ(r.verified.credential.label, "Anna's sleutel");
  EXPECT_EQ(r.verified.op.name, "Anna de Vries");

  // An attended host, named by its own key, takes an attended descriptor from a credential
  // without the unattended right.
  OfferFixture a;
  const Bytes own = testing::Passkey().SPKI();
  a.host = HostIdentity{own, "", "attended"};
  a.d = a.w.Descriptor(a.w.bert, "bert", a.nonce);
  a.d.device_id.clear();
  a.d.agent_key = own;
  a.d.mode = "attended";
  a.signer = &a.w.bert;
  EXPECT_TRUE(a.Run().ok());
}

TEST(CheckOffer, OrderOfTheChecks) {
  {
    SCOPED_TRACE("a bad bundle signature wins over content that would not parse");
    OfferFixture f;
    f.w.bundle.type = "brindlemark.other";
    f.edit_envelope = [](auto& e) { e.sig[5] ^= 0x10; };
    EXPECT_EQ(f.Run().reject()->detail, "handtekening van de bundel klopt niet");
  }
  {
    SCOPED_TRACE("rollback wins over expiry");
    OfferFixture f;
    f.w.bundle.expires = f.w.now;
    f.policy.min_serial = 11;
    EXPECT_EQ(f.Run().reject()->reason, "bundle_rollback");
  }
  {
    SCOPED_TRACE("a bad passkey signature wins over bad client data");
    OfferFixture f;
    f.opts.corrupt_signature = true;
    f.opts.type = "webauthn.create";
    f.opts.origin = "https://evil.test";
    EXPECT_EQ(f.Run().reject()->check, "C5e");
  }
  {
    SCOPED_TRACE("the signature over the descriptor is checked before the descriptor is read");
    OfferFixture f;
    f.d.mode = "Unattended";
    f.opts.corrupt_signature = true;
    EXPECT_EQ(f.Run().reject()->check, "C5e");
  }
  {
    SCOPED_TRACE("a refusal before the nonce leaves it usable; one after it has spent it");
    OfferFixture f;
    f.d.device_id = testing::B64(Bytes(16, 7));
    EXPECT_EQ(f.Run().reject()->check, "C7");
    f.d.device_id = f.w.device_id;
    f.sdp = testing::OfferSDP(Bytes(32, 1));
    EXPECT_EQ(f.Run().reject()->check, "C10");
    f.sdp = testing::OfferSDP(f.w.console_fp);
    EXPECT_EQ(f.Run().reject()->check, "C9");
  }
}

TEST(CheckOffer, VerifiedIsFilledAsFarAsTheChecksGot) {
  {
    OfferFixture f;
    f.opts.proof_type = "other";
    const OfferCheck r = f.Run();
    EXPECT_EQ(r.verified.bundle.serial, 10u);
    EXPECT_TRUE(r.verified.proof_type.empty());
  }
  {
    OfferFixture f;
    f.opts.flags = 0x04;
    const OfferCheck r = f.Run();
    EXPECT_EQ(r.verified.proof_type, "webauthn-es256");
    EXPECT_EQ(r.verified.op.id, "anna");
    EXPECT_TRUE(r.verified.descriptor_hash.empty());
    EXPECT_TRUE(r.verified.descriptor.type.empty());
  }
  {
    OfferFixture f;
    f.d.mode = "attended";
    const OfferCheck r = f.Run();
    EXPECT_EQ(r.reject()->check, "C8");
    EXPECT_EQ(r.verified.descriptor.mode, "attended");
    EXPECT_EQ(r.verified.descriptor_hash.size(), 32u);
  }
}

TEST(CheckOffer, PolicyWithoutClockUsesTheSystemClock) {
  OfferFixture f;
  f.w.now = base::SystemClock().Now();
  f.w.bundle.issued = f.w.now.Add(-std::chrono::hours(1));
  f.w.bundle.expires = f.w.now.Add(std::chrono::hours(1));
  f.UseThreeLinkChain();
  f.policy.now = nullptr;
  const OfferCheck r = f.Run();
  EXPECT_TRUE(r.ok()) << r.status.error().Text();
}

}  // namespace
}  // namespace trust
