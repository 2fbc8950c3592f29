/*
 * Tests the record parsers by building valid sample records, changing one field per case, writing
 * the record with ToJSON and parsing it again, so each case pins the first message that the rule
 * order produces. The round-trip tests check that parsing fills the parsed times and that writing
 * the result gives back the same JSON text. Further tests cover origin forms, decoder strictness
 * on absent and undefined members, credential lookups, envelope size bounds, and the counts and
 * sizes of chain links.
 */
#include "internal/protocol/bundle.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/protocol/testing/records_fixtures.h"

namespace protocol {
namespace {

using testing::NewP256SPKI;
using testing::SampleApproval;
using testing::SampleBundle;

// Turns a result into the form the case tables compare: the empty string for an accepted bundle,
// otherwise its error text.
std::string ErrorOf(const base::Result<Bundle>& r) { return r ? "" : r.error().Text(); }

TEST(Bundle, RoundTripsAndSetsTimes) {
  const Bundle in = SampleBundle();
  const std::string json = ToJSON(in);
  auto out = ParseBundle(json);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->issued_at, base::Time::FromCivil(2026, 1, 1));
  EXPECT_EQ(out->expires_at, base::Time::FromCivil(2026, 1, 31));
  // issued_at and expires_at are not written to JSON, so the expectation copies them from the
  // parse; every other field must match the input.
  Bundle expect = in;
  expect.issued_at = out->issued_at;
  expect.expires_at = out->expires_at;
  EXPECT_EQ(*out, expect);
  // Writing the parsed bundle must give byte-identical JSON.
  EXPECT_EQ(ToJSON(*out), json);
}

TEST(Bundle, FieldRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Bundle&)> change;
    std::string want;  // "" when the bundle is accepted
  };
  // Each case starts from a fresh sample and changes one thing. The span cases rest on the
  // sample's issue time of 2026-01-01T00:00:00Z: January through May add 151 days and June 1 to 30
  // another 29, so 2026-06-30T00:00:00Z is exactly 180 days and is accepted, while one second or
  // one nanosecond later is refused. Seventeen operators fail on the count before the copied
  // duplicate ids are ever reached.
  const Case cases[] = {
      {"wrong type", [](Bundle& b) { b.type = "brindlemark.bundel"; }, "type of v klopt niet"},
      {"v 2", [](Bundle& b) { b.v = 2; }, "type of v klopt niet"},
      {"serial 0", [](Bundle& b) { b.serial = 0; }, "serial moet minstens 1 zijn"},
      {"issued with an offset", [](Bundle& b) { b.issued = "2026-01-01T01:00:00+01:00"; },
       "issued is geen RFC 3339-tijd in UTC"},
      {"expires with lower-case z", [](Bundle& b) { b.expires = "2026-01-31T00:00:00z"; },
       "expires is geen RFC 3339-tijd in UTC"},
      {"expires equal to issued", [](Bundle& b) { b.expires = b.issued; }, "expires ligt niet na issued"},
      {"exactly 180 days", [](Bundle& b) { b.expires = "2026-06-30T00:00:00Z"; }, ""},
      {"180 days and a second", [](Bundle& b) { b.expires = "2026-06-30T00:00:01Z"; },
       "bundel is langer dan 180 dagen geldig"},
      {"180 days and a nanosecond", [](Bundle& b) { b.expires = "2026-06-30T00:00:00.000000001Z"; },
       "bundel is langer dan 180 dagen geldig"},
      {"rp_id in upper case", [](Bundle& b) { b.rp_id = "Console.example"; }, "rp_id ongeldig"},
      {"no origins", [](Bundle& b) { b.origins.clear(); }, "origins ongeldig"},
      {"nine origins", [](Bundle& b) { b.origins.assign(9, "https://console.example"); }, "origins ongeldig"},
      {"eight origins", [](Bundle& b) { b.origins.assign(8, "https://console.example"); }, ""},
      {"origin in upper case", [](Bundle& b) { b.origins[1] = "https://Console.example"; },
       "origin \"https://Console.example\" ongeldig"},
      {"port 99999", [](Bundle& b) { b.origins[0] = "https://console.example:99999"; }, ""},
      {"no operators", [](Bundle& b) { b.operators.clear(); }, ""},
      {"17 operators",
       [](Bundle& b) {
         while (b.operators.size() < 17) b.operators.push_back(b.operators[1]);
       },
       "te veel operators"},
      {"operator id twice", [](Bundle& b) { b.operators[1].id = "alice"; }, "operator-id \"alice\" ongeldig of dubbel"},
      {"operator id in upper case", [](Bundle& b) { b.operators[1].id = "Bob"; },
       "operator-id \"Bob\" ongeldig of dubbel"},
      {"name with a tab", [](Bundle& b) { b.operators[1].name = "Bob\tJansen"; },
       "naam of organisatie van \"bob\" ongeldig"},
      {"org of 65 characters", [](Bundle& b) { b.operators[1].org = std::string(65, 'x'); },
       "naam of organisatie van \"bob\" ongeldig"},
      {"no credentials", [](Bundle& b) { b.operators[1].credentials.clear(); },
       "operator \"bob\" heeft een ongeldig aantal credentials"},
      {"nine credentials",
       [](Bundle& b) {
         // The sample passes validation, so bob already has at least one credential, and eight
         // more go past the limit of 8. The count is checked before the new ids and keys, which is
         // why the error names the count.
         auto& cs = b.operators[1].credentials;
         // Each added id is four copies of i, so the new ids differ from one another.
         for (int i = 0; i < 8; ++i)
           cs.push_back({Bytes(std::vector<uint8_t>(4, uint8_t(i))), "ES256", NewP256SPKI(), "k"});
       },
       "operator \"bob\" heeft een ongeldig aantal credentials"},
      {"credential id shared across operators",
       [](Bundle& b) { b.operators[1].credentials[0].id = b.operators[0].credentials[1].id; },
       "credential-id bij \"bob\" ongeldig of dubbel"},
      {"credential id of 1024 bytes",
       [](Bundle& b) { b.operators[0].credentials[0].id = Bytes(std::vector<uint8_t>(1024, 1)); },
       "credential-id bij \"alice\" ongeldig of dubbel"},
      {"credential id of 1023 bytes",
       [](Bundle& b) { b.operators[0].credentials[0].id = Bytes(std::vector<uint8_t>(1023, 1)); }, ""},
      {"alg ES384", [](Bundle& b) { b.operators[0].credentials[1].alg = "ES384"; },
       "credential bij \"alice\" heeft alg \"ES384\""},
      {"key not a P-256 SPKI", [](Bundle& b) { b.operators[0].credentials[1].spki = Bytes(std::string_view("x")); },
       "credential bij \"alice\": SPKI is niet te parseren"},
      {"one key under two operators",
       [](Bundle& b) { b.operators[1].credentials[0].spki = b.operators[0].credentials[0].spki; },
       "dezelfde sleutel staat twee keer in de bundel (bij \"bob\")"},
      {"label with a line feed", [](Bundle& b) { b.operators[1].credentials[0].label = "a\nb"; },
       "label van credential bij \"bob\" ongeldig"},
      {"approval_epoch 2^30", [](Bundle& b) { b.approval_epoch = 1073741824; }, ""},
      {"approval_epoch 2^30 + 1", [](Bundle& b) { b.approval_epoch = 1073741825; }, "approval_epoch te groot"},
      {"release_keys empty", [](Bundle& b) { b.release_keys.emplace(); }, ""},
      {"release_keys null", [](Bundle& b) { b.release_keys.reset(); }, "release_keys ontbreekt"},
      {"release key of 31 bytes", [](Bundle& b) { (*b.release_keys)[0].key.pop_back(); }, "release-sleutel ongeldig"},
      {"release key alg in lower case", [](Bundle& b) { (*b.release_keys)[0].alg = "ed25519"; },
       "release-sleutel ongeldig"},
      {"release key id of 65 bytes", [](Bundle& b) { (*b.release_keys)[0].id = std::string(65, 'k'); },
       "release-sleutel ongeldig"},
  };
  // The changed record goes through the full parser as JSON, so both the decoder's messages and
  // the validator's messages can appear.
  for (const Case& c : cases) {
    Bundle b = SampleBundle();
    c.change(b);
    EXPECT_EQ(ErrorOf(ParseBundle(ToJSON(b))), c.want) << c.name;
  }
}

TEST(Bundle, OriginForms) {
  const std::pair<const char*, bool> cases[] = {
      {"https://console.example", true},
      {"https://console.example:1", true},
      {"https://console.example:99999", true},
      {"https://console.example:100000", false},
      {"https://console.example:0", false},
      {"https://console.example:08443", false},
      {"https://console.example:", false},
      {"https://console.example/", false},
      {"https://console.example/login", false},
      {"https://user@console.example", false},
      {"http://console.example", false},
      {"HTTPS://console.example", false},
      {"https://Console.example", false},
      {"https://-console.example", false},
      {"https://", false},
  };
  // The table expects a port from 1 up to 99999, refuses 0, 100000 and a leading zero, and refuses
  // anything after the host other than a port.
  for (auto [origin, ok] : cases) EXPECT_EQ(ValidOrigin(origin), ok) << origin;
}

TEST(Bundle, DecoderRules) {
  const std::string json = ToJSON(SampleBundle());
  // Absent release_keys is a missing member; null is caught by validation.
  std::string without = json;
  // The erase runs from the comma before release_keys up to and including the closing bracket of
  // its list, and leaves the comma that followed, so the JSON stays well formed.
  const size_t at = without.find(",\"release_keys\":");
  without.erase(at, without.find("],", at) + 1 - at);
  EXPECT_EQ(ErrorOf(ParseBundle(without)), "verplicht veld \"release_keys\" ontbreekt");
  // A member that a nested record does not define is refused.
  std::string extra = json;
  // 8 is the length of "label":, so the first label member gets an undefined labels member in
  // front of it, inside a nested credential.
  extra.replace(extra.find("\"label\":"), 8, "\"labels\":\"x\",\"label\":");
  EXPECT_TRUE(ErrorOf(ParseBundle(extra)).starts_with("ongeldige JSON: ")) << ErrorOf(ParseBundle(extra));
}

TEST(Bundle, Lookups) {
  const Bundle b = SampleBundle();
  auto m = b.FindCredential("bob-key-1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->op->id, "bob");
  // Pointer equality shows that the match points into b itself and not at a copy.
  EXPECT_EQ(m->credential, &b.operators[1].credentials[0]);
  EXPECT_FALSE(b.FindCredential("bob-key-2"));
  EXPECT_FALSE(b.FindCredential(""));
  EXPECT_TRUE(b.HasSPKI(b.operators[0].credentials[1].spki.view()));
  EXPECT_FALSE(b.HasSPKI(NewP256SPKI().view()));
}

TEST(BundleEnvelope, Validate) {
  struct Case {
    size_t key_id, bundle, sig;
    std::string want;
  };
  // The limits are inclusive: 64-byte key ids and 32768-byte bundles pass and one byte more fails;
  // the signature must be exactly 64 bytes.
  const Case cases[] = {
      {8, 100, 64, ""},
      {64, 32768, 64, ""},
      {0, 100, 64, "root_key_id ongeldig"},
      {65, 100, 64, "root_key_id ongeldig"},
      {8, 0, 64, "bundel heeft een ongeldige lengte"},
      {8, 32769, 64, "bundel heeft een ongeldige lengte"},
      {8, 100, 63, "handtekening heeft een ongeldige lengte"},
      {8, 100, 0, "handtekening heeft een ongeldige lengte"},
  };
  for (const Case& c : cases) {
    // The byte values are filler; only their counts matter to Validate.
    BundleEnvelope e{std::string(c.key_id, 'r'), Bytes(std::vector<uint8_t>(c.bundle, 'b')),
                     Bytes(std::vector<uint8_t>(c.sig, 's'))};
    auto s = e.Validate();
    EXPECT_EQ(s ? "" : s.error().Text(), c.want) << c.key_id << " " << c.bundle << " " << c.sig;
  }
}

TEST(Approval, RoundTripsAndSetsTimes) {
  const Approval in = SampleApproval();
  const std::string json = ToJSON(in);
  auto out = ParseApproval(json);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->expires_at, base::Time::FromCivil(2026, 3, 1));
  Approval expect = in;
  expect.issued_at = out->issued_at;
  expect.expires_at = out->expires_at;
  EXPECT_EQ(*out, expect);
  EXPECT_EQ(ToJSON(*out), json);
}

TEST(Approval, FieldRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Approval&)> change;
    std::string want;
  };
  // The span cases expect the same 180-day limit as the bundle, with the approval's own message;
  // resizing the SPKI to 90 bytes makes it fail to parse.
  const Case cases[] = {
      {"wrong type", [](Approval& a) { a.type = "brindlemark.bundle"; }, "type of v klopt niet"},
      {"epoch 0", [](Approval& a) { a.epoch = 0; }, "epoch ongeldig"},
      {"epoch 2^30", [](Approval& a) { a.epoch = 1073741824; }, ""},
      {"epoch 2^30 + 1", [](Approval& a) { a.epoch = 1073741825; }, "epoch ongeldig"},
      {"operator with a blank", [](Approval& a) { a.op = "car ol"; }, "operator ongeldig"},
      {"credential without id", [](Approval& a) { a.credential.id.clear(); }, "credential.id ongeldig"},
      {"alg in lower case", [](Approval& a) { a.credential.alg = "es256"; }, "credential.alg is \"es256\""},
      {"key not a P-256 SPKI", [](Approval& a) { a.credential.spki.resize(90); },
       "credential.spki: SPKI is niet te parseren"},
      {"label with a line feed", [](Approval& a) { a.credential.label = "Werk\nplek"; }, "credential.label ongeldig"},
      {"issued without Z", [](Approval& a) { a.issued = "2026-01-01T00:00:00"; },
       "issued is geen RFC 3339-tijd in UTC"},
      {"expires before issued", [](Approval& a) { a.expires = "2025-12-31T23:59:59Z"; }, "expires ligt niet na issued"},
      {"exactly 180 days", [](Approval& a) { a.expires = "2026-06-30T00:00:00Z"; }, ""},
      {"180 days and a second", [](Approval& a) { a.expires = "2026-06-30T00:00:01Z"; },
       "goedkeuring is langer dan 180 dagen geldig"},
  };
  for (const Case& c : cases) {
    Approval a = SampleApproval();
    c.change(a);
    auto r = ParseApproval(ToJSON(a));
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.name;
  }
  // Members inside credential are not demanded by the decoder; an absent one fails its own rule.
  std::string json = ToJSON(SampleApproval());
  // 14 is the length of "alg":"ES256", with its comma; an approval's only alg member is the
  // credential's.
  const size_t at = json.find("\"alg\":\"ES256\",");
  json.erase(at, 14);
  auto r = ParseApproval(json);
  // The absent alg decodes as an empty string, which the alg rule then refuses.
  EXPECT_EQ(r ? "" : r.error().Text(), "credential.alg is \"\"");
  // The top-level members are.
  json = ToJSON(SampleApproval());
  // 16 is the length of ,"approver":true; removing it leaves a required top-level member absent.
  json.erase(json.find(",\"approver\":true"), 16);
  r = ParseApproval(json);
  EXPECT_EQ(r ? "" : r.error().Text(), "verplicht veld \"approver\" ontbreekt");
}

TEST(Chain, LinkCountAndSizes) {
  // A proof with pad characters is {"x":"..."}, which has 6 characters before the pad and 2 after,
  // so its length is pad + 8. Pads of 8184 and 8185 give 8192 and 8193 bytes, just at and just
  // past kMaxProofSize.
  const auto link = [](size_t approval, size_t proof_pad) {
    std::string proof = "{\"x\":\"" + std::string(proof_pad, 'p') + "\"}";
    return "{\"approval_b64\":\"" + EncodeB64(std::string(approval, 'a')) + "\",\"proof\":" + proof + "}";
  };
  const std::string ok = link(100, 10);
  const std::string proof8192 = link(100, 8192 - 8);
  const std::string proof8193 = link(100, 8192 - 7);
  struct Case {
    std::string chain;
    std::string want;
  };
  // The approval size limit applies to decoded bytes, so link(2049, 1) fails and link(2048, 1)
  // passes; "{}" is refused because the decoder wants a list.
  const Case cases[] = {
      {"[" + ok + "]", ""},
      {"[" + ok + "," + ok + "," + ok + "]", ""},
      {"[]", "keten moet 1 tot 3 schakels hebben"},
      {"[" + ok + "," + ok + "," + ok + "," + ok + "]", "keten moet 1 tot 3 schakels hebben"},
      {"[" + ok + "," + proof8192 + "]", ""},
      {"[" + ok + "," + proof8193 + "]", "schakel 2: proof ontbreekt of is te groot"},
      {"[" + ok + ",{\"approval_b64\":\"\",\"proof\":{}}]", "schakel 2: approval_b64 ontbreekt of is te groot"},
      {"[" + link(2049, 1) + "]", "schakel 1: approval_b64 ontbreekt of is te groot"},
      {"[" + link(2048, 1) + "]", ""},
      {"[{\"approval_b64\":\"YQ\"}]", "schakel 1: proof ontbreekt of is te groot"},
      {"{}", "verwacht een JSON-lijst"},
  };
  for (const Case& c : cases) {
    auto r = ParseChain(c.chain);
    // The chain is cut to 120 characters in the failure message, because the proof cases are over
    // 8 KB long.
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.chain.substr(0, 120);
  }
  // Each element is decoded strictly: an undefined or repeated member is refused.
  EXPECT_FALSE(ParseChain("[{\"approval_b64\":\"YQ\",\"proof\":{},\"note\":1}]"));
  EXPECT_FALSE(ParseChain("[{\"approval_b64\":\"YQ\",\"proof\":{},\"proof\":{}}]"));
}

TEST(Chain, KeepsProofTextExactly) {
  // Extra spaces inside the proof must survive, because the test expects the member's text exactly
  // as written.
  const std::string proof = R"({ "type" : "webauthn-es256",  "n":[1, 2] })";
  auto r = ParseChain("[{\"approval_b64\":\"YWJj\",\"proof\":" + proof + "}]");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].proof.text, proof);
  // approval_b64 holds the decoded bytes, not the base64 text.
  EXPECT_EQ((*r)[0].approval_b64.view(), "abc");
}

}  // namespace
}  // namespace protocol
