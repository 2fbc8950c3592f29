/*
 * Table-driven test of assertion verification. Each case edits the world's default assertion
 * options, and the world's test operator signs a proof over the session challenge. The proof is
 * then parsed and verified against the world's bundle and that operator's key. Accepted cases must
 * verify. Refused ones must carry a Reject whose check id and Dutch detail both match, so a change
 * in check order or message text shows up here.
 */
#include "internal/trust/proof.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/protocol/bundle.h"
#include "internal/protocol/spki.h"
#include "internal/trust/testing/signer.h"

namespace trust {
namespace {

using testing::Bytes;

struct ProofCase {
  const char* name;
  std::function<void(testing::AssertOptions&, const std::string& challenge_b64)> setup;
  std::string check;  // empty: accepted
  std::string detail;
};

TEST(VerifyWebAuthnES256, ClientDataAndFlags) {
  testing::World w;
  auto bundle = protocol::ParseBundle(w.bundle.JSON());
  ASSERT_TRUE(bundle) << bundle.error().Text();
  const auto challenge = testing::SessionChallenge(testing::ToBytes("descriptor"));
  auto key = protocol::ParseP256SPKI(w.anna.SPKI());
  ASSERT_TRUE(key);

  // Turns a hand-written client data body into the optional text the options carry.
  auto client = [](std::string body) { return std::optional<std::string>(std::move(body)); };
  const std::string origin = w.bundle.origins[0];
  const ProofCase cases[] = {
      {"as a browser writes it", [](auto&, auto&) {}, "", ""},
      {"crossOrigin absent", [](auto& o, auto&) { o.cross_origin.reset(); }, "", ""},
      {"crossOrigin null",
       [&](auto& o, auto& ch) {
         o.client_data = client(R"({"type":"webauthn.get","challenge":")" + ch + R"(","origin":")" + origin +
                                R"(","crossOrigin":null})");
       },
       "", ""},
      {"further members and trailing text",
       [&](auto& o, auto& ch) {
         // Unknown members, a nested object and text after the closing brace must all be ignored
         // when decoding.
         o.client_data = client(R"({"type":"webauthn.get","challenge":")" + ch + R"(","origin":")" + origin +
                                R"(","other_keys_can_be_added_here":"x","tokenBinding":{"status":"present"}} tail)");
       },
       "", ""},
      {"member names in another case",
       [&](auto& o, auto& ch) {
         // Upper-case member names still decode, so the type and origin checks pass and the case
         // is accepted.
         o.client_data = client(R"({"TYPE":"webauthn.get","Challenge":")" + ch + R"(","ORIGIN":")" + origin + R"("})");
       },
       "", ""},
      {"user present and verified among other flags", [](auto& o, auto&) { o.flags = 0x45; }, "", ""},
      {"crossOrigin true", [](auto& o, auto&) { o.cross_origin = true; }, "C5a", "crossOrigin is true"},
      {"crossOrigin as text",
       [&](auto& o, auto& ch) {
         // A string where a boolean belongs fails decoding, so the detail is "not JSON" rather
         // than "crossOrigin is true".
         o.client_data = client(R"({"type":"webauthn.get","challenge":")" + ch + R"(","origin":")" + origin +
                                R"(","crossOrigin":"true"})");
       },
       "C5a", "client_data_json is geen JSON"},
      {"origin as number",
       [&](auto& o, auto& ch) {
         o.client_data = client(R"({"type":"webauthn.get","challenge":")" + ch + R"(","origin":443})");
       },
       "C5a", "client_data_json is geen JSON"},
      {"member twice",
       [&](auto& o, auto& ch) {
         // The duplicate check runs first, so its message names the repeated key even though
         // origin is missing from this body.
         o.client_data = client(R"({"type":"webauthn.get","type":"webauthn.get","challenge":")" + ch + R"("})");
       },
       "C5a", R"(client_data_json: dubbele sleutel "type")"},
      {"not an object", [&](auto& o, auto&) { o.client_data = client("[1]"); }, "C5a",
       "client_data_json: verwacht een JSON-object"},
      {"origin with a trailing slash", [&](auto& o, auto&) { o.origin = origin + "/"; }, "C5a",
       R"(origin "https://console.brindlemark.test/" staat niet in de bundel)"},
      {"challenge with padding", [](auto& o, auto& ch) { o.challenge_text = ch + "="; }, "C5b",
       "challenge hoort niet bij deze descriptor"},
      {"challenge in the standard alphabet",
       [](auto& o, auto& ch) {
         // Maps URL-safe characters to the standard alphabet. If ch contains neither - nor _, the
         // mapping changes nothing, so an A is appended to keep the text different.
         std::string s = ch;
         for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
         o.challenge_text = s == ch ? s + "A" : s;
       },
       "C5b", "challenge hoort niet bij deze descriptor"},
      {"user present only", [](auto& o, auto&) { o.flags = 0x01; }, "C5d", "vlaggen UP en UV staan niet allebei aan"},
      {"user verified only", [](auto& o, auto&) { o.flags = 0x04; }, "C5d", "vlaggen UP en UV staan niet allebei aan"},
      {"bad signature and bad client data", [](auto& o, auto&) {
         // Both the signature and the type are wrong. C5e is expected because the signature is
         // checked before any client data.
         o.corrupt_signature = true;
         o.type = "webauthn.create";
       },
       "C5e", "WebAuthn-handtekening klopt niet"},
  };
  const std::string ch = testing::B64(challenge);
  for (const ProofCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AssertOptions o = w.Assertion();
    c.setup(o, ch);
    // Parsing must succeed for every case; each expected refusal in the table comes from Verify.
    auto proof = ParseProof(w.anna.Assert(challenge, o));
    ASSERT_TRUE(proof) << proof.error().Text();
    auto r = proof->Verify(key->get(), *bundle, challenge);
    if (c.check.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    // Checking for null first keeps the field reads below from dereferencing a non-refusal error.
    ASSERT_NE(AsReject(r.error()), nullptr);
    EXPECT_EQ(AsReject(r.error())->check, c.check);
    EXPECT_EQ(AsReject(r.error())->detail, c.detail);
  }
}

}  // namespace
}  // namespace trust
