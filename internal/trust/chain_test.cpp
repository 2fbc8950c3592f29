/*
 * Tests VerifyChain with a fixture that builds a three-link chain signed by fresh passkeys under a
 * World's bundle. Each test or case edits the fixture, then Run signs every approval by its
 * signer, lets edit_links alter the signed links, and verifies the chain text at the world's time.
 * The table of refusals checks the C4c check code, the reason and the exact detail of each, one
 * rule at a time.
 */
#include "internal/trust/chain.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/protocol/bundle.h"
#include "internal/trust/testing/signer.h"

namespace trust {
namespace {

using testing::ApprovalSpec;
using testing::Bytes;
using testing::ChainLink;
using testing::Passkey;

// anna (a bundle approver) admits k1, k1 admits k2, k2 admits k3.
struct ChainFixture {
  // The World supplies the bundle, its passkeys, the clock and signed assertions.
  testing::World w;
  // Three passkeys outside the bundle, one for each link's approval.
  Passkey k1, k2, k3;
  // Arguments are passkey, operator, approver, unattended: the first two links may approve
  // further, the third may not but keeps unattended.
  std::vector<ApprovalSpec> approvals = {
      w.Approval(k1, "anna", true, true),
      w.Approval(k2, "anna", true, true),
      w.Approval(k3, "anna", false, true),
  };
  // signers[i] signs approvals[i]: the bundle approver for link 1, then the credential approved by
  // the previous link.
  std::vector<const Passkey*> signers = {&w.anna, &k1, &k2};
  // Runs after signing, so a case can replace a link without the other links changing.
  std::function<void(std::vector<ChainLink>&)> edit_links;

  base::Result<ChainResult> Run() {
    // The bundle is parsed on each Run, so setups that edit w.bundle take effect.
    auto bundle = protocol::ParseBundle(w.bundle.JSON());
    EXPECT_TRUE(bundle) << bundle.error().Text();
    std::vector<ChainLink> links;
    for (size_t i = 0; i < approvals.size(); ++i) {
      // w.Assertion() gives the default assertion options; cases that need others build them in
      // edit_links.
      links.push_back(testing::Approve(*signers[i], approvals[i], w.Assertion()));
    }
    if (edit_links) edit_links(links);
    return VerifyChain(&*bundle, testing::ChainJSON(links), w.now);
  }
};

// The result takes its credential, rights and suffixed label from the third approval.
TEST(VerifyChain, ThreeLinksNarrowToTheLastApproval) {
  ChainFixture f;
  f.approvals[2].label = "Servicedesk";
  auto r = f.Run();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->op.id, "anna");
  EXPECT_EQ(r->credential.id, f.k3.ID());
  EXPECT_EQ(r->credential.spki, f.k3.SPKI());
  EXPECT_EQ(r->credential.alg, "ES256");
  EXPECT_EQ(r->credential.label, "Servicedesk (goedgekeurd)");
  EXPECT_TRUE(r->credential.unattended);
  EXPECT_FALSE(r->credential.approver);
  ASSERT_EQ(r->approvals.size(), 3u);
  // One approver id per link, in link order.
  EXPECT_EQ(r->approvers, (std::vector<protocol::Bytes>{f.w.anna.ID(), f.k1.ID(), f.k2.ID()}));
}

// Boundary of kApprovalClockSkew: starts four and five minutes ahead pass, six minutes ahead is
// refused as approval_expired.
TEST(VerifyChain, ApprovalStartMayLieFiveMinutesAhead) {
  ChainFixture f;
  // Cut to one link, signed by the bundle approver.
  f.approvals.resize(1);
  f.approvals[0].issued = f.w.now.Add(std::chrono::minutes(4));
  EXPECT_TRUE(f.Run());
  f.approvals[0].issued = f.w.now.Add(std::chrono::minutes(5));
  EXPECT_TRUE(f.Run());
  f.approvals[0].issued = f.w.now.Add(std::chrono::minutes(6));
  auto r = f.Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(AsReject(r.error())->reason, "approval_expired");
  // A first link whose approval does not make an approver can stand alone.
  ChainFixture g;
  // The approver flag only matters when a further link follows, so one non-approver link passes.
  g.approvals = {g.w.Approval(g.k1, "anna", false, false)};
  EXPECT_TRUE(g.Run());
}

// One refusal case; prefix compares only the start of the detail, and no case here sets it.
struct ChainCase {
  const char* name;
  std::function<void(ChainFixture&)> setup;
  std::string reason;  // approval_invalid unless set
  std::string detail;
  bool prefix = false;
};

TEST(VerifyChain, Refusals) {
  // Each setup breaks one rule of an otherwise valid chain.
  const ChainCase cases[] = {
      {"approvals switched off", [](ChainFixture& f) { f.w.bundle.approval_epoch = 0; }, "",
       "goedkeuren van apparaten staat niet aan in deze bundel"},
      {"no links", [](ChainFixture& f) { f.approvals.clear(); }, "", "keten: keten moet 1 tot 3 schakels hebben"},
      {"four links",
       [](ChainFixture& f) {
         // A fourth link needs the third to be an approver and k3 as its signer; ParseChain
         // refuses the count anyway.
         f.approvals[2].approver = true;
         f.approvals.push_back(f.w.Approval(f.w.bert, "anna", false, false));
         f.signers.push_back(&f.k3);
       },
       "", "keten: keten moet 1 tot 3 schakels hebben"},
      {"link proof of another form",
       [](ChainFixture& f) { f.edit_links = [](auto& l) { l[1].proof = R"({"type":"webauthn-es256"})"; }; }, "",
       R"(schakel 2: geen geldig webauthn-es256-bewijs: verplicht veld "credential_id" ontbreekt)"},
      {"first signer is no approver",
       [](ChainFixture& f) { f.signers[0] = &f.w.bert; }, "",
       "schakel 1: de goedkeurder staat niet in de bundel met approver"},
      {"first signer is unknown", [](ChainFixture& f) { f.signers[0] = &f.k3; }, "",
       "schakel 1: de goedkeurder staat niet in de bundel met approver"},
      {"second link signed by the first approver again", [](ChainFixture& f) { f.signers[1] = &f.w.anna; }, "",
       "schakel 2 is niet getekend door het credential van schakel 1"},
      {"second link after an approval that is no approver",
       [](ChainFixture& f) { f.approvals[0].approver = false; }, "",
       "schakel 1 mag niets goedkeuren (approver is false)"},
      {"link signature",
       [](ChainFixture& f) {
         // Link 3 is signed again with a corrupted signature; the inner refusal's check code shows
         // in parentheses.
         f.edit_links = [&f](auto& l) {
           testing::AssertOptions o = f.w.Assertion();
           o.corrupt_signature = true;
           l[2] = testing::Approve(f.k2, f.approvals[2], o);
         };
       },
       "", "schakel 3: WebAuthn-handtekening klopt niet (C5e)"},
      {"link signed over another approval",
       [](ChainFixture& f) {
         // Link 2's assertion is made over link 1's approval challenge, so the challenge check
         // (C5b) fails.
         f.edit_links = [&f](auto& l) {
           testing::AssertOptions o = f.w.Assertion();
           o.challenge_text = testing::B64(testing::ApprovalChallenge(l[0].approval));
           l[1] = testing::Approve(f.k1, f.approvals[1], o);
         };
       },
       "", "schakel 2: challenge hoort niet bij deze descriptor (C5b)"},
      {"approval that does not parse", [](ChainFixture& f) { f.approvals[0].epoch = 0; }, "",
       "schakel 1: epoch ongeldig"},
      {"epoch of another bundle", [](ChainFixture& f) { f.approvals[1].epoch = 2; }, "",
       "schakel 2 hoort bij tijdperk 2, de bundel heeft 1"},
      {"another operator", [](ChainFixture& f) { f.approvals[2].op = "bert"; }, "",
       R"(schakel 3 noemt operator "bert", de goedkeurder is van "anna")"},
      {"not yet valid",
       [](ChainFixture& f) {
         // Five minutes and one second past now, just beyond the allowed skew.
         f.approvals[1].issued = f.w.now.Add(std::chrono::minutes(5) + std::chrono::seconds(1));
       },
       "approval_expired", "schakel 2 is pas geldig vanaf 2026-06-01T12:05:01Z"},
      {"expired at the instant", [](ChainFixture& f) { f.approvals[0].expires = f.w.now; }, "approval_expired",
       "schakel 1 is verlopen op 2026-06-01T12:00:00Z"},
      {"longer than its approver",
       [](ChainFixture& f) { f.approvals[2].expires = f.approvals[1].expires.Add(std::chrono::seconds(1)); }, "",
       "schakel 3 geldt langer dan de goedkeurder"},
      {"unattended right the approver lacks", [](ChainFixture& f) { f.approvals[1].unattended = false; }, "",
       "schakel 3 geeft Farreach, maar de goedkeurder heeft die niet"},
      {"first link widens a bundle approver without the right",
       [](ChainFixture& f) {
         // The bundle approver loses unattended, so a single link that grants it is refused.
         f.w.bundle.operators[0].credentials[0].unattended = false;
         f.approvals.resize(1);
       },
       "", "schakel 1 geeft Farreach, maar de goedkeurder heeft die niet"},
      {"bundle key under a new id",
       [](ChainFixture& f) {
         // Link 2 approves a bundle credential's key under a fresh id; the chain is cut before
         // link 3.
         f.approvals[1].spki = f.w.bert.SPKI();
         f.approvals.resize(2);
       },
       "", "schakel 2 keurt een credential uit de bundel goed"},
      {"bundle credential id",
       [](ChainFixture& f) {
         // Link 1 approves an id a bundle credential already has.
         f.approvals[0].credential_id = f.w.bert.ID();
       },
       "", "schakel 1 keurt een credential uit de bundel goed"},
      {"credential of the chain again",
       [](ChainFixture& f) {
         // Link 2 approves k1 again, signed by k1, repeating link 1's credential.
         f.approvals[1] = f.w.Approval(f.k1, "anna", true, true);
         f.approvals.resize(2);
       },
       "", "schakel 2 keurt een credential uit de keten opnieuw goed"},
  };
  // A fresh fixture per case, so setups do not leak into one another.
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChainFixture f;
    c.setup(f);
    auto r = f.Run();
    ASSERT_FALSE(r);
    const Reject* rej = AsReject(r.error());
    ASSERT_NE(rej, nullptr);
    EXPECT_EQ(rej->check, "C4c");
    // An empty reason means approval_invalid.
    EXPECT_EQ(rej->reason, c.reason.empty() ? "approval_invalid" : c.reason);
    if (c.prefix) {
      EXPECT_TRUE(rej->detail.starts_with(c.detail)) << rej->detail;
    } else {
      EXPECT_EQ(rej->detail, c.detail);
    }
  }
}

TEST(VerifyChain, NoBundle) {
  // A null bundle is refused before the chain text is read.
  auto r = VerifyChain(nullptr, "[]", base::Time{});
  ASSERT_FALSE(r);
  EXPECT_EQ(AsReject(r.error())->detail, "goedkeuren van apparaten staat niet aan in deze bundel");
}

}  // namespace
}  // namespace trust
