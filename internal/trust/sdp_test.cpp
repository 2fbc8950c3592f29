/*
 * Tests SDPFingerprints against SDP text built by the test signer library or written inline. A
 * successful parse returns the 32 bytes of every sha-256 fingerprint line in document order. Each
 * malformed input is refused with one exact error text.
 */
#include "internal/trust/sdp.h"

#include <gtest/gtest.h>

#include "internal/trust/testing/signer.h"

namespace trust {
namespace {

using testing::Bytes;

// A 32-byte fingerprint made of one repeated byte, so each line's value can be told apart in the
// results.
Bytes Fill(uint8_t b) { return Bytes(32, b); }

TEST(SDPFingerprints, ReadsEveryLineInOrderWithEitherLineEnd) {
  const std::vector<Bytes> media = {Fill(0xAB), Fill(0x01)};
  // Both passes run the same checks, so CRLF and bare LF line endings must give identical results.
  for (std::string_view eol : {"\r\n", "\n"}) {
    // OfferSDP writes the session-level line first and then one line per media section, so three
    // results are expected: 0xC4, then 0xAB and 0x01 in media order.
    auto fps = SDPFingerprints(testing::OfferSDP(Fill(0xC4), eol, media));
    ASSERT_TRUE(fps) << fps.error().Text();
    ASSERT_EQ(fps->size(), 3u);
    EXPECT_EQ(Bytes((*fps)[0].begin(), (*fps)[0].end()), Fill(0xC4));
    EXPECT_EQ(Bytes((*fps)[1].begin(), (*fps)[1].end()), Fill(0xAB));
    EXPECT_EQ(Bytes((*fps)[2].begin(), (*fps)[2].end()), Fill(0x01));
  }
}

TEST(SDPFingerprints, LowerCaseHashAndDigitsAndNoFinalLineEnd) {
  std::string hex;
  // Builds 32 lower-case pairs, 0a:0a:…, with no colon before the first pair; the hash name below
  // is written in upper case.
  for (int i = 0; i < 32; ++i) hex += i ? ":0a" : "0a";
  auto fps = SDPFingerprints("v=0\na=fingerprint:SHA-256 " + hex);
  ASSERT_TRUE(fps) << fps.error().Text();
  // Byte 31 is the last of the 32, so this shows that the final pair is read even though no line
  // end follows it.
  EXPECT_EQ((*fps)[0][31], 0x0a);
}

TEST(SDPFingerprints, Refusals) {
  const std::string good = testing::FingerprintHex(Fill(0x5E));
  struct Case {
    std::string sdp;
    std::string error;
  };
  // A line that mentions fingerprint in any letter case is refused, not skipped, unless it starts
  // the line with exactly a=fingerprint:. Only one plain space may separate the hash from the
  // value. good.substr(3) drops the first pair and its colon, leaving 31 bytes. The last two
  // refusals by value are a trailing colon and a final group of three digits.
  const Case cases[] = {
      {"v=0\r\ns=-\r\n", "geen fingerprint in de SDP"},
      {"", "geen fingerprint in de SDP"},
      {"v=0\r\n a=fingerprint:sha-256 " + good + "\r\n", "onverwachte regel met fingerprint"},
      {"A=fingerprint:sha-256 " + good, "onverwachte regel met fingerprint"},
      {"a=Fingerprint:sha-256 " + good, "onverwachte regel met fingerprint"},
      {"a=x-FINGERPRINT-hint:1", "onverwachte regel met fingerprint"},
      {"a=fingerprint:sha-256\t" + good, "fingerprint-regel zonder waarde"},
      {"a=fingerprint:sha-1 " + good, "fingerprint is geen sha-256"},
      {"a=fingerprint:sha-256 " + good + " extra", "ongeldige fingerprint"},
      {"a=fingerprint:sha-256 " + good + ":00", "sha-256-fingerprint heeft geen 32 bytes"},
      {"a=fingerprint:sha-256 " + good.substr(3), "sha-256-fingerprint heeft geen 32 bytes"},
      {"a=fingerprint:sha-256 " + good.substr(0, good.size() - 1) + "G", "ongeldige fingerprint"},
      {"a=fingerprint:sha-256 " + good.substr(0, good.size() - 2) + "123", "ongeldige fingerprint"},
      {"a=fingerprint:sha-256 " + good.substr(0, good.size() - 2), "ongeldige fingerprint"},
      {"a=fingerprint:sha-256  " + good, "ongeldige fingerprint"},
      {"a=fingerprint:sha-256 " + good + "\r\r\n", "ongeldige fingerprint"},
  };
  // ASSERT_FALSE stops at the first case that parses; the SDP text is streamed into the message to
  // name that case.
  for (const Case& c : cases) {
    auto fps = SDPFingerprints(c.sdp);
    ASSERT_FALSE(fps) << c.sdp;
    EXPECT_EQ(fps.error().Text(), c.error) << c.sdp;
  }
}

}  // namespace
}  // namespace trust
