/*
 * Tests the envelope rules, the exact text Marshal writes, DecodeD's type-prefixed errors and the
 * size limit on writing. Its last test checks the signing framing, challenges, device id and
 * contexts against fixed expected values.
 */
#include "internal/protocol/envelope.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/protocol/signing.h"

namespace protocol {
namespace {

// A small record with a text and a byte member, used for the round trip.
struct Offer {
  std::string sdp;
  Bytes nonce;
  static constexpr auto members = std::tuple{member("sdp", &Offer::sdp), member("nonce", &Offer::nonce)};
};

// Has no members, so it writes as {}.
struct Empty {
  static constexpr auto members = std::tuple{};
};

// An envelope of exactly n bytes.
std::string EnvelopeOfSize(size_t n) {
  // head is 14 bytes and tail 2, so EnvelopeOfSize(65536) holds 65520 'a's.
  std::string head = R"({"t":"x","d":")";
  std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST(ParseEnvelope, Rules) {
  // 22 unpadded base64 characters give 16 bytes. The cases with 20 and 23 characters give 15 and
  // 17 bytes.
  const std::string sid22 = "AAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    std::string in;
    std::string want;  // "" when accepted
  };
  // The cases show that "d":null counts as present, and that "t":null passes decoding but fails
  // the empty-t check.
  const std::vector<Case> cases = {
      {EnvelopeOfSize(kMaxEnvelope), ""},
      {EnvelopeOfSize(kMaxEnvelope + 1), "bericht te groot"},
      // Too large is judged before anything else, even garbage.
      {std::string(kMaxEnvelope + 1, '\xff'), "bericht te groot"},
      {R"({"t":"x"})", R"(verplicht veld "d" ontbreekt)"},
      {R"({"d":{}})", R"(verplicht veld "t" ontbreekt)"},
      {R"({"t":"x","d":null})", ""},
      {R"({"t":"","d":{}})", "t ontbreekt"},
      {R"({"t":null,"d":{}})", "t ontbreekt"},
      {R"({"t":"x","sid":"AAAAAAAAAAAAAAAAAAAA","d":{}})", "sid moet 16 bytes zijn"},    // 15 bytes
      {R"({"t":"x","sid":"AAAAAAAAAAAAAAAAAAAAAAA","d":{}})", "sid moet 16 bytes zijn"},  // 17 bytes
      {R"({"t":"x","sid":"","d":{}})", ""},
      {R"({"t":"x","sid":")" + sid22 + R"(","d":{}})", ""},
      {R"({"t":"x","d":{},"extra":1})", R"(ongeldige JSON: veld "extra": onbekend veld)"},
      {R"({"t":"x","d":{},"d":{}})", R"(dubbele sleutel "d")"},
  };
  for (const auto& c : cases) {
    auto env = ParseEnvelope(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(env) << c.in.substr(0, 80) << ": " << env.error().Text();
    } else {
      ASSERT_FALSE(env) << c.in.substr(0, 80);
      EXPECT_EQ(env.error().Text(), c.want) << c.in.substr(0, 80);
    }
  }
  // Checks the sentinel identity, not just its text.
  EXPECT_TRUE(base::Is(ParseEnvelope(EnvelopeOfSize(kMaxEnvelope + 1)).error(), ErrMessageTooLarge));
}

TEST(Envelope, MarshalParseAndDecodeD) {
  Offer offer{"v=0\r\n<x>", Bytes(std::vector<uint8_t>{1, 2, 3})};
  std::vector<uint8_t> sid(16, 7);
  auto msg = Marshal("offer", sid, offer);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, R"({"t":"offer","sid":"BwcHBwcHBwcHBwcHBwcHBw","d":{"sdp":"v=0\r\n\u003cx\u003e","nonce":"AQID"}})");

  auto env = ParseEnvelope(*msg);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->t, "offer");
  EXPECT_EQ(std::vector<uint8_t>(env->sid), sid);
  Offer back;
  ASSERT_TRUE(DecodeD(*env, back, {"sdp", "nonce"}));
  EXPECT_EQ(back.sdp, offer.sdp);
  EXPECT_EQ(back.nonce, offer.nonce);

  // Without a session id there is no sid member at all; an empty record is {}.
  EXPECT_EQ(Marshal("nonce_req", {}, Empty{}).value(), R"({"t":"nonce_req","d":{}})");

  // A malformed record: the error names the type first.
  auto bad = ParseEnvelope(R"({"t":"offer","d":{"sdp":1}})");
  ASSERT_TRUE(bad);
  // With no required list, the mismatch comes from sdp being a number.
  auto st = DecodeD(*bad, back);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("offer: ongeldige JSON: ")) << st.error().Text();
  auto missing = DecodeD(*bad, back, {"nonce"});
  EXPECT_EQ(missing.error().Text(), R"(offer: verplicht veld "nonce" ontbreekt)");
  // d as null is present for the envelope and refused by the record's decoding.
  auto null_d = ParseEnvelope(R"({"t":"offer","d":null})");
  ASSERT_TRUE(null_d);
  // The envelope accepts d as null, but the record decode wants an object.
  EXPECT_EQ(DecodeD(*null_d, back).error().Text(), "offer: verwacht een JSON-object");
}

TEST(Envelope, MarshalRefusesWhatWouldBeTooLarge) {
  auto fits = [](size_t sdp_len) { return Marshal("offer", {}, Offer{std::string(sdp_len, 'a'), {}}); };
  // {"t":"offer","d":{"sdp":"...","nonce":""}} has 39 bytes around the text.
  const size_t overhead = std::string(R"({"t":"offer","d":{"sdp":"","nonce":""}})").size();
  EXPECT_TRUE(fits(kMaxEnvelope - overhead));
  auto too = fits(kMaxEnvelope - overhead + 1);
  ASSERT_FALSE(too);
  EXPECT_EQ(too.error().Text(), "bericht offer te groot");
}

TEST(Signing, FramingChallengesAndDeviceID) {
  auto framed = SignedMessage(Context::kHostHello, std::string_view("ab"));
  // Framing is the context text (25 bytes), one zero byte and the payload, 28 bytes in all.
  EXPECT_EQ(framed.view(), std::string_view("brindlemark/host-hello/v1\0ab", 28));

  // SHA-256 of "brindlemark/session/v1" 0x00 "desc" and of "brindlemark/approve/v1" 0x00 "appr".
  const uint8_t desc[] = {'d', 'e', 's', 'c'};
  const uint8_t appr[] = {'a', 'p', 'p', 'r'};
  EXPECT_EQ(EncodeB64(Challenge(desc)), "V7m6TxbSz3Z5OcAVO2jSD3TJ4tz7RhdrJBlD_UMHY70");
  EXPECT_EQ(EncodeB64(ApprovalChallenge(appr)), "id-Sl7cZ8QZOQa8Z1Zs4xSIKVZDv_L6g2IRBxgV1Lcw");

  // First 16 bytes of SHA-256("abc").
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(DeviceID(abc), "ungWv48Bz-pBQUDeXa4iIw");
  // Even empty input gives an id of kDeviceIDLen characters.
  EXPECT_EQ(DeviceID({}).size(), kDeviceIDLen);

  // The eight contexts are distinct and free of zero bytes.
  std::set<std::string_view> seen;
  // The zero byte separates context from payload, so each context must be free of it and distinct
  // from the others; otherwise a framed message for one context could equal one for another.
  for (auto c : {Context::kHostHello, Context::kAnswer, Context::kEnroll, Context::kBundle, Context::kUpdate,
                 Context::kApprove, Context::kSession, Context::kMachine}) {
    EXPECT_EQ(ContextText(c).find('\0'), std::string_view::npos);
    EXPECT_TRUE(seen.insert(ContextText(c)).second);
  }
}

}  // namespace
}  // namespace protocol
