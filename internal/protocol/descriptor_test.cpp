/*
 * Tests the descriptor, proof, enrolment-code and enrolment-request parsers against the shared
 * sample fixtures. Most cases take a valid sample, change one field, write it with ToJSON, parse
 * it again and compare the error text, where "" means accepted. Because each parser stops at its
 * first failing rule, every case breaks exactly one rule while the sample satisfies the rest. The
 * last test covers the size limits of five parsers, including bundle and approval.
 */
#include "internal/protocol/descriptor.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/protocol/bundle.h"
#include "internal/protocol/spki.h"
#include "internal/protocol/testing/records_fixtures.h"

namespace protocol {
namespace {

using testing::SampleDescriptor;
using testing::SampleEnrollRequest;
using testing::SampleProof;

// Maps success to "" so that case tables can hold either an expected error or "" for acceptance.
template <class T>
std::string ErrorOf(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

// Covers both target shapes. The attended run swaps in an agent key, and writing the parsed result
// must give back the same JSON text.
TEST(Descriptor, RoundTrips) {
  for (bool attended : {false, true}) {
    Descriptor in = SampleDescriptor();
    if (attended) {
      in.mode = "attended";
      // device_id is emptied so that exactly one target member stays set.
      in.target = Target{testing::NewP256SPKI(), ""};
    }
    const std::string json = ToJSON(in);
    auto out = ParseDescriptor(json);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, in);
    EXPECT_EQ(ToJSON(*out), json);
  }
}

TEST(Descriptor, FieldRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Descriptor&)> change;
    std::string want;
  };
  const std::string target_msg = "target moet precies één van agent_key en device_id bevatten";
  const Case cases[] = {
      {"v 0", [](Descriptor& d) { d.v = 0; }, "type of v klopt niet"},
      {"session id of 15 bytes", [](Descriptor& d) { d.session_id.pop_back(); }, "session_id moet 16 bytes zijn"},
      {"mode Attended", [](Descriptor& d) { d.mode = "Attended"; }, "mode onbekend"},
      {"both targets", [](Descriptor& d) { d.target.agent_key = testing::NewP256SPKI(); }, target_msg},
      {"neither target", [](Descriptor& d) { d.target.device_id.clear(); }, target_msg},
      {"agent_key of 513 bytes",
       [](Descriptor& d) {
         // 513 bytes is one over kMaxTargetKeySize, and device_id is empty so the length rule
         // fails rather than the exactly-one rule.
         d.target = Target{Bytes(std::vector<uint8_t>(513, 4)), ""};
       },
       "agent_key te lang"},
      {"agent_key of 512 bytes",
       [](Descriptor& d) {
         // The limit is inclusive. These filler bytes are accepted because the descriptor's rules
         // only check the key's length, not its content.
         d.target = Target{Bytes(std::vector<uint8_t>(512, 4)), ""};
       },
       ""},
      {"device_id of 21 characters", [](Descriptor& d) { d.target.device_id.pop_back(); }, "device_id ongeldig"},
      {"device_id of 23 characters", [](Descriptor& d) { d.target.device_id += "A"; }, "device_id ongeldig"},
      {"device_id with leftover bits", [](Descriptor& d) { d.target.device_id.back() = 'x'; }, "device_id ongeldig"},
      {"device_id with padding", [](Descriptor& d) { d.target.device_id.replace(20, 2, "=="); }, "device_id ongeldig"},
      {"operator in upper case", [](Descriptor& d) { d.op = "Alice"; }, "operator ongeldig"},
      {"credential_id empty", [](Descriptor& d) { d.credential_id.clear(); }, "credential_id ongeldig"},
      {"credential_id of 1024 bytes", [](Descriptor& d) { d.credential_id.assign(1024, 1); }, "credential_id ongeldig"},
      {"nonce of 31 bytes", [](Descriptor& d) { d.agent_nonce.pop_back(); }, "agent_nonce moet 32 bytes zijn"},
      {"fingerprint alg SHA-256", [](Descriptor& d) { d.console_fp.alg = "SHA-256"; },
       "fingerprint is geen sha-256 van 32 bytes"},
      {"fingerprint of 31 bytes", [](Descriptor& d) { d.console_fp.value.pop_back(); },
       "fingerprint is geen sha-256 van 32 bytes"},
      {"created with an offset", [](Descriptor& d) { d.created = "2026-01-02T10:00:00+00:00"; },
       "created is geen RFC 3339-tijd in UTC"},
  };
  for (const Case& c : cases) {
    Descriptor d = SampleDescriptor();
    c.change(d);
    // Going through ToJSON and ParseDescriptor means each error comes from the validation that
    // runs after strict decoding.
    EXPECT_EQ(ErrorOf(ParseDescriptor(ToJSON(d))), c.want) << c.name;
  }
  // Both target members present but empty count as neither.
  std::string json = ToJSON(SampleDescriptor());
  // This text must occur in the sample's JSON. find returning npos would make replace throw.
  const std::string device = "\"device_id\":\"AAECAwQFBgcICQoLDA0ODw\"";
  // Writing both members as "" bypasses omitempty on output. The decoder accepts them, and both
  // empty then fail the exactly-one rule.
  json.replace(json.find(device), device.size(), "\"agent_key\":\"\",\"device_id\":\"\"");
  EXPECT_EQ(ErrorOf(ParseDescriptor(json)), target_msg);
}

TEST(Proof, TypeIsReadLeniently) {
  const std::string strict = ToJSON(SampleProof());
  // A proof of exactly n bytes: {"type":"x","p":"ppp…"}.
  const auto sized = [](size_t n) {
    // head is 17 bytes and the closing "\"}" is 2, so sized(8192) holds 8173 'p's. n must be at
    // least 19.
    const std::string head = R"({"type":"x","p":")";
    return head + std::string(n - head.size() - 2, 'p') + "\"}";
  };
  struct Case {
    std::string proof;
    std::string type;  // when accepted
    std::string err;   // prefix of the error otherwise
  };
  // The cases show the lenient read matching "TYPE", skipping unknown members and ignoring
  // trailing text. They also show that an absent or null type yields "" while a number fails.
  const Case cases[] = {
      {strict, "webauthn-es256", ""},
      {R"({"TYPE":"webauthn-es256","extra":{"a":[1]}})", "webauthn-es256", ""},
      {R"({"other":1})", "", ""},
      {R"({"type":null})", "", ""},
      {R"({"type":"x"} trailing text)", "x", ""},
      {R"({"type":7})", "", "bewijs is geen JSON-object"},
      {R"({"type":"a","type":"b"})", "", "dubbele sleutel \"type\""},
      {R"(["webauthn-es256"])", "", "verwacht een JSON-object"},
      {"", "", "bewijs heeft een ongeldige lengte"},
      {sized(8192), "x", ""},
      {sized(8193), "", "bewijs heeft een ongeldige lengte"},
  };
  for (const Case& c : cases) {
    auto r = ProofType(c.proof);
    // An empty err means the proof must be accepted. The type is compared only then.
    if (c.err.empty()) {
      EXPECT_EQ(ErrorOf(r), "") << c.proof.substr(0, 80);
      if (r) {
        EXPECT_EQ(*r, c.type) << c.proof.substr(0, 80);
      }
    } else {
      // Only a prefix is compared because these errors can carry more text after it.
      EXPECT_TRUE(ErrorOf(r).starts_with(c.err)) << c.proof.substr(0, 80) << " gave " << ErrorOf(r);
    }
  }
}

TEST(Proof, StrictParse) {
  const WebAuthnES256Proof in = SampleProof();
  auto out = ParseWebAuthnES256Proof(ToJSON(in));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, in);

  struct Case {
    const char* name;
    std::function<void(WebAuthnES256Proof&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"type in upper case", [](WebAuthnES256Proof& p) { p.type = "WEBAUTHN-ES256"; }, "type klopt niet"},
      {"no credential id", [](WebAuthnES256Proof& p) { p.credential_id.clear(); }, "credential_id ongeldig"},
      {"36 bytes of authenticator data", [](WebAuthnES256Proof& p) { p.authenticator_data.pop_back(); },
       "bewijs onvolledig"},
      {"no client data", [](WebAuthnES256Proof& p) { p.client_data_json.clear(); }, "bewijs onvolledig"},
      {"no signature", [](WebAuthnES256Proof& p) { p.signature.clear(); }, "bewijs onvolledig"},
  };
  for (const Case& c : cases) {
    WebAuthnES256Proof p = SampleProof();
    c.change(p);
    EXPECT_EQ(ErrorOf(ParseWebAuthnES256Proof(ToJSON(p))), c.want) << c.name;
  }
  // A member the proof does not define passes the first look and fails the strict parse.
  std::string extra = ToJSON(in);
  // The member goes right after the opening brace, keeping the proof valid JSON with one
  // undeclared member.
  extra.insert(1, "\"rpId\":\"console.example\",");
  EXPECT_TRUE(ProofType(extra));
  EXPECT_TRUE(ErrorOf(ParseWebAuthnES256Proof(extra)).starts_with("ongeldige JSON: "));
}

// The cases show that tabs and underscores are not removed, that exactly 16 characters are needed,
// and that the digits 1 and 8 make a code invalid.
TEST(EnrollCode, Normalize) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"ABCD-EFGH IJKL-MNOP", "abcdefghijklmnop", true},     {"abcdefghijklmnop", "abcdefghijklmnop", true},
      {"  qrst-uvwx-yz23-4567 ", "qrstuvwxyz234567", true},  {"abcd-efgh-ijkl-mno", "abcdefghijklmno", false},
      {"abcd-efgh-ijkl-mnopq", "abcdefghijklmnopq", false},  {"abcd-efgh-ijkl-mno1", "abcdefghijklmno1", false},
      {"abcd-efgh-ijkl-mno8", "abcdefghijklmno8", false},    {"abcd\tefgh-ijkl-mnop", "abcd\tefghijklmnop", false},
      {"abcd_efgh_ijkl_mnop", "abcd_efgh_ijkl_mnop", false},
  };
  for (auto [typed, want, ok] : cases) {
    auto [code, valid] = NormalizeEnrollCode(typed);
    EXPECT_EQ(code, want) << typed;
    EXPECT_EQ(valid, ok) << typed;
  }
}

TEST(EnrollRequest, RoundTripsAndRules) {
  const EnrollRequest in = SampleEnrollRequest();
  auto out = ParseEnrollRequest(ToJSON(in));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, in);

  struct Case {
    const char* name;
    std::function<void(EnrollRequest&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"wrong type", [](EnrollRequest& r) { r.type = "brindlemark.session"; }, "geen aanmeldverzoek"},
      {"code as typed", [](EnrollRequest& r) { r.code = "ABCD-EFGH-IJKL-MNOP"; }, "code ongeldig"},
      {"host of 63 characters", [](EnrollRequest& r) { r.host = std::string(63, 'h'); }, ""},
      {"host of 64 characters", [](EnrollRequest& r) { r.host = std::string(64, 'h'); }, "hostnaam ongeldig"},
      {"empty os", [](EnrollRequest& r) { r.os.clear(); }, "os of build ongeldig"},
      {"build of 65 characters", [](EnrollRequest& r) { r.build = std::string(65, '1'); }, "os of build ongeldig"},
      {"created in local time", [](EnrollRequest& r) { r.created = "2026-01-02T11:00:00+01:00"; }, "created ongeldig"},
  };
  for (const Case& c : cases) {
    EnrollRequest r = SampleEnrollRequest();
    c.change(r);
    EXPECT_EQ(ErrorOf(ParseEnrollRequest(ToJSON(r))), c.want) << c.name;
  }
  // A refused device key gives the key parser's own text, unchanged.
  EnrollRequest r = SampleEnrollRequest();
  r.device_key.push_back(0);
  auto k = ParseP256SPKI(r.device_key);
  ASSERT_FALSE(k);
  EXPECT_EQ(ErrorOf(ParseEnrollRequest(ToJSON(r))), k.error().Text());
}

// Every size-limited parser refuses one byte over its limit before looking at the content, and
// accepts a valid record padded to exactly the limit.
TEST(Records, SizeLimitsComeFirst) {
  // Each case pairs a parser with its limit, a valid record and the exact error for oversized
  // input.
  struct Case {
    const char* name;
    size_t limit;
    std::string valid;
    std::function<std::string(std::string_view)> parse;  // "" on success
    std::string too_large;
  };
  const Case cases[] = {
      {"bundle", kMaxBundleSize, ToJSON(testing::SampleBundle()),
       [](std::string_view s) { return ErrorOf(ParseBundle(s)); }, "bundel te groot"},
      {"approval", kMaxApprovalSize, ToJSON(testing::SampleApproval()),
       [](std::string_view s) { return ErrorOf(ParseApproval(s)); }, "goedkeuring ontbreekt of is te groot"},
      {"descriptor", kMaxDescriptorSize, ToJSON(SampleDescriptor()),
       [](std::string_view s) { return ErrorOf(ParseDescriptor(s)); }, "descriptor te groot"},
      {"proof", kMaxProofSize, ToJSON(SampleProof()), [](std::string_view s) { return ErrorOf(ProofType(s)); },
       "bewijs heeft een ongeldige lengte"},
      {"enrolment request", kMaxEnrollRequestSize, ToJSON(SampleEnrollRequest()),
       [](std::string_view s) { return ErrorOf(ParseEnrollRequest(s)); }, "aanmeldverzoek heeft een ongeldige lengte"},
  };
  for (const Case& c : cases) {
    // The sample must be shorter than the limit, or the padding length below would underflow.
    ASSERT_LT(c.valid.size(), c.limit) << c.name;
    // Trailing spaces are accepted after the JSON, so padding to exactly the limit must still
    // parse.
    EXPECT_EQ(c.parse(c.valid + std::string(c.limit - c.valid.size(), ' ')), "") << c.name;
    // Over the limit: refused for its size even though the text is not JSON at all.
    EXPECT_EQ(c.parse(std::string(c.limit + 1, '\xff')), c.too_large) << c.name;
  }
}

}  // namespace
}  // namespace protocol
