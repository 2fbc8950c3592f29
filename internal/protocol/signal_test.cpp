/*
 * Tests the signalling records in four ways. Every record must survive writing and strict reading
 * unchanged. Chosen records must write exactly the expected JSON. Strict decoding must demand
 * required members and refuse unknown ones, and optional ICE members must keep absent apart from
 * empty. The reason-code table must be complete and consistent. Fill, DecodeError and
 * ExpectRoundTrip are shared helpers that keep each case to one line.
 */
#include "internal/protocol/signal.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/protocol/monitor.h"
#include "internal/protocol/testing/records_fixtures.h"

namespace protocol {
namespace {

// Returns n copies of byte b; for example, Fill(32, 1) stands in for a 32-byte challenge.
Bytes Fill(size_t n, uint8_t b) { return Bytes(std::vector<uint8_t>(n, b)); }

// Returns an empty string when the text decodes, and otherwise the error's text, so a case
// expecting acceptance compares against "".
template <class T>
std::string DecodeError(std::string_view json) {
  T v;
  auto s = DecodeStrict(json, v);
  return s ? "" : s.error().Text();
}

// Written, read back strictly and written again: the same record and the same text.
template <class T>
void ExpectRoundTrip(const T& in, const char* name) {
  const std::string json = ToJSON(in);
  T out{};
  auto s = DecodeStrict(json, out);
  ASSERT_TRUE(s) << name << ": " << s.error().Text() << "\n" << json;
  EXPECT_EQ(out, in) << name << "\n" << json;
  // Writing the decoded record must reproduce the same text, so the written form depends only on
  // the record's values.
  EXPECT_EQ(ToJSON(out), json) << name;
}

TEST(Signal, EveryRecordRoundTrips) {
  const Bytes spki = testing::NewP256SPKI();
  // The empty link is left out by omitempty, while the non-empty roots list is written.
  ExpectRoundTrip(Hello{"host", spki, "0.2.90", "Windows 10.0.19045", "WERKPLEK-07", "SYSTEM", "", 0, {"root-2026"}},
                  "hello");
  ExpectRoundTrip(Hello{"attended", spki, "0.2.90", "Windows 11", "pc", "jan", "link <&>", 0, {}}, "hello attended");
  ExpectRoundTrip(Welcome{"123456", 30, BundleEnvelope{"root-2026", Fill(300, 'b'), Fill(64, 's')}}, "welcome");
  // Here check_code and bundle are dropped by omitempty, but queue_ttl 0 is still written because
  // its member has no omitempty.
  ExpectRoundTrip(Welcome{"", 0, std::nullopt}, "welcome bare");
  ExpectRoundTrip(Error{"queue_full", "De wachtrij is vol."}, "error");
  ExpectRoundTrip(HostChallenge{Fill(32, 1)}, "host_challenge");
  ExpectRoundTrip(HostProof{Fill(64, 2)}, "host_proof");
  ExpectRoundTrip(NonceReq{}, "nonce_req");
  ExpectRoundTrip(Nonce{Fill(32, 3)}, "nonce");
  ExpectRoundTrip(Offer{Fill(200, 'd'), RawJSON(R"({"type":"webauthn-es256"})"), "v=0\r\n", RawJSON("[{}]"),
                        TURN{{"turn:relay.example:3478?transport=udp"}, "u", "p"}, Fill(32, 4)},
                  "offer");
  // The omitted chain, turn and resume must read back as the same empty values, or EXPECT_EQ
  // fails.
  ExpectRoundTrip(Offer{Fill(200, 'd'), RawJSON("null"), "", {}, std::nullopt, {}}, "offer bare");
  ExpectRoundTrip(ICE{ICECandidate{"candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host", "0", 0, "abcd"}}, "ice");
  // An sdpMid of "" is present rather than absent, so it must be written and read back as present.
  ExpectRoundTrip(ICE{ICECandidate{"", "", std::nullopt, std::nullopt}}, "ice empty mid");
  ExpectRoundTrip(AnswerMsg{"v=0\r\n", Fill(150, 'a'), Fill(64, 5)}, "answer");
  ExpectRoundTrip(Answer{"brindlemark.answer", 1, Fill(16, 6), Fill(32, 7), Fingerprint{"sha-256", Fill(32, 8)}},
                  "answer record");
  ExpectRoundTrip(Renegotiate{"v=0\r\n"}, "reoffer");
  ExpectRoundTrip(Reject{Reason(reason::kConsentTimeout)}, "reject");
  ExpectRoundTrip(End{"sessie beëindigd"}, "end");
  ExpectRoundTrip(Resume{Fill(16, 9), Fill(32, 10)}, "resume");
  ExpectRoundTrip(EnrollMsg{spki, Fill(250, 'r'), Fill(64, 11)}, "enroll");
  ExpectRoundTrip(Enrolled{"AAECAwQFBgcICQoLDA0ODw"}, "enrolled");
  ExpectRoundTrip(Monitor{16 - 1, 2560, 1440, true}, "monitor");
}

TEST(Signal, WrittenForms) {
  // The expected texts also fix member order, which follows each record's members tuple.
  const std::pair<std::string, std::string> cases[] = {
      // A host with a device key: kind "host", no link, bundle_serial always written.
      {ToJSON(Hello{"host", Fill(1, 0), "b", "o", "h", "u", "", 0, {}}),
       R"({"kind":"host","agent_key":"AA","build":"b","os":"o","host":"h","user":"u","bundle_serial":0})"},
      // Present candidate members are written even when empty or 0; absent ones are not.
      {ToJSON(ICECandidate{"c", "", 0, std::nullopt}), R"({"candidate":"c","sdpMid":"","sdpMLineIndex":0})"},
      {ToJSON(ICECandidate{"c", std::nullopt, std::nullopt, ""}), R"({"candidate":"c","usernameFragment":""})"},
      {ToJSON(Reject{"busy"}), R"({"reason":"busy"})"},
      {ToJSON(NonceReq{}), "{}"},
      {ToJSON(TURN{}), R"({"urls":null,"username":"","credential":""})"},  // never filled
      {ToJSON(Monitor{}), R"({"i":0,"w":0,"h":0,"primary":false})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Signal, RequiredOnReceipt) {
  const std::string descriptor = "\"descriptor_b64\":\"ZA\"";
  struct Case {
    std::string got;
    std::string want;
  };
  // The "ongeldige JSON: " cases compare only the first 16 characters, the part of the parse error
  // that does not depend on the decoder's detail.
  const Case cases[] = {
      // An offer without chain, turn and resume decodes.
      {DecodeError<Offer>("{" + descriptor + R"(,"proof":{},"sdp":"v=0"})"), ""},
      {DecodeError<Offer>("{" + descriptor + R"(,"proof":null,"sdp":""})"), ""},
      {DecodeError<Offer>("{" + descriptor + R"(,"sdp":"v=0"})"), "verplicht veld \"proof\" ontbreekt"},
      // A misspelt member is refused.
      {DecodeError<Offer>("{" + descriptor + R"(,"proof":{},"sdp":"v=0","chian":[]})").substr(0, 16),
       "ongeldige JSON: "},
      {DecodeError<Offer>("{" + descriptor + R"(,"proof":{},"sdp":"v=0","turn":{"url":[]}})").substr(0, 16),
       "ongeldige JSON: "},
      {DecodeError<Welcome>(R"({"check_code":"123456"})"), "verplicht veld \"queue_ttl\" ontbreekt"},
      {DecodeError<Welcome>(R"({"queue_ttl":0})"), ""},
      {DecodeError<Error>(R"({"code":"busy"})"), "verplicht veld \"message\" ontbreekt"},
      {DecodeError<HostChallenge>("{}"), "verplicht veld \"challenge\" ontbreekt"},
      {DecodeError<ICE>("{}"), "verplicht veld \"candidate\" ontbreekt"},
      {DecodeError<ICE>(R"({"candidate":{"candidate":"c","sdpMLineIndex":65536}})").substr(0, 16), "ongeldige JSON: "},
      {DecodeError<Renegotiate>("{}"), "verplicht veld \"sdp\" ontbreekt"},
      {DecodeError<End>("{}"), "verplicht veld \"reason\" ontbreekt"},
      {DecodeError<Enrolled>("{}"), "verplicht veld \"device_id\" ontbreekt"},
      // nonce_req carries an empty object and nothing else.
      {DecodeError<NonceReq>("{}"), ""},
      {DecodeError<NonceReq>(R"({"n":1})").substr(0, 16), "ongeldige JSON: "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Signal, ICECandidateKeepsAbsence) {
  ICE ice;
  // After decoding, sdpMid is present but empty and sdpMLineIndex is absent, and writing the
  // record back reproduces the input text.
  ASSERT_TRUE(DecodeStrict(R"({"candidate":{"candidate":"c","sdpMid":""}})", ice));
  EXPECT_EQ(ice.candidate.sdpMid, Maybe<std::string>(""));
  EXPECT_FALSE(ice.candidate.sdpMLineIndex);
  EXPECT_EQ(ToJSON(ice), R"({"candidate":{"candidate":"c","sdpMid":""}})");
}

TEST(Signal, ReasonCodes) {
  std::set<std::string_view> codes;
  for (const ReasonCode& r : ReasonCodes()) {
    // insert reports false for a code already seen, so this flags any duplicate row.
    EXPECT_TRUE(codes.insert(r.code).second) << r.code;
    EXPECT_FALSE(r.checks.empty()) << r.code;
  }
  // Twenty-three distinct codes equal the table's size, so no row is left default-initialised.
  EXPECT_EQ(codes.size(), 23u);
  // C13 shares kChecksC10C13 with C10, so fingerprint_mismatch fits both.
  EXPECT_TRUE(ReasonFitsCheck(reason::kFingerprintMismatch, check::kC13));
  EXPECT_TRUE(ReasonFitsCheck(reason::kProofType, check::kC8));
  // busy's only check is C11, and an unlisted code such as log_full fits no check at all.
  EXPECT_FALSE(ReasonFitsCheck(reason::kBusy, check::kC12));
  EXPECT_FALSE(ReasonFitsCheck("log_full", check::kC1));
}

}  // namespace
}  // namespace protocol
