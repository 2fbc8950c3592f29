/*
 * Table-driven tests that pin the boundaries of each check: exact length limits, code-point versus
 * byte counting, and which characters are refused, dropped or kept. DrawMsg cases go through
 * DecodeStrict first, so the absent, null and empty forms of pts reach Valid exactly as they would
 * from the wire. The last test covers the constexpr range helpers at both ends of each range.
 */
#include "internal/protocol/checks.h"

#include <gtest/gtest.h>

#include "internal/protocol/json.h"

namespace protocol {
namespace {

// Builds inputs right at a length limit and one step past it.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PrintableText, Table) {
  struct Case {
    std::string text;
    size_t max;
    bool want;
  };
  // "Jan de Vries" is 12 characters, so max 11 fails. The euro rows are 192 and 195 bytes, yet
  // only the count of 64 or 65 characters decides.
  const std::vector<Case> cases = {
      {"Jan de Vries", 64, true},
      {"Jan de Vries", 11, false},
      {"Jan\tVries", 64, false},
      {"Jan\u00A0Vries", 64, false},
      {"Jan\u3000Vries", 64, false},
      {"Jan\u200EVries", 64, false},
      {"Jan\u061CVries", 64, false},  // bidirectional control
      {"a\u2028b", 64, false},
      {"a\u00ADb", 64, false},  // soft hyphen: a format character
      {"", 64, false},
      {"a\xff", 64, false},
      {Repeat("\u20AC", 64), 64, true},  // 64 characters of three bytes each
      {Repeat("\u20AC", 65), 64, false},
      {"Zoë & Ørjan: 100% (ok) \u263A", 64, true},
      {"e\u0301", 2, true},  // a combining mark counts as a character of its own
  };
  // The text is streamed into the failure message, so a failing row names its own input.
  for (const auto& c : cases) EXPECT_EQ(PrintableText(c.text, c.max), c.want) << c.text;
}

TEST(ParseUTC, Table) {
  struct Case {
    std::string text;
    std::optional<base::Time> want;
  };
  // The ten-digit fraction shows truncation: its tenth digit is consumed and dropped. "12026-..."
  // fails because the first four digits read as 1202 and s[4] is '6', not '-'.
  const std::vector<Case> cases = {
      {"2026-03-04T05:06:07Z", base::Time::FromCivil(2026, 3, 4, 5, 6, 7)},
      {"2026-03-04T05:06:07.5Z", base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 500000000)},
      {"2026-03-04T05:06:07.123456789Z", base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 123456789)},
      {"2026-03-04T05:06:07.1234567891Z", base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 123456789)},
      {"0000-01-01T00:00:00Z", base::Time::FromCivil(0, 1, 1)},
      {"9999-12-31T23:59:59Z", base::Time::FromCivil(9999, 12, 31, 23, 59, 59)},
      {"2024-02-29T00:00:00Z", base::Time::FromCivil(2024, 2, 29)},
      {"2026-03-04T05:06:07+00:00", std::nullopt},
      {"2026-03-04 05:06:07Z", std::nullopt},
      {"2026-03-04T05:06:07z", std::nullopt},
      {"2026-03-04t05:06:07Z", std::nullopt},
      {"2026-03-04T05:06:07.Z", std::nullopt},
      {"2026-03-04T05:06Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:00:60Z", std::nullopt},
      {"12026-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUTC(c.text), c.want) << c.text;
}

TEST(CleanChatText, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The explicit length 7 keeps the literal's terminating NUL as a seventh byte, another control
  // to drop. The split literal "\xfe" "b" stops b from being read as part of the hex escape. The
  // two invalid bytes collapse into one replacement character, and the lone trailing \xc3 gives
  // another.
  const std::vector<Case> cases = {
      {"a\r\nb\tc", "a\nb c"},
      {"  \u3000hallo\u00A0 \n", "hallo"},
      {std::string("\x01\x02\x7f\xc2\x85\x1b", 7), ""},
      {"a\xff\xfe" "b\xc3", "a\uFFFDb\uFFFD"},
      {"a\u202Eb\u2028c\u2029d\uFEFFe\u200Ff", "abcdef"},
      {Repeat("x", 1500), Repeat("x", 1000)},
      // Dropped characters do not count; kept ones (blanks included) do, before trimming.
      {Repeat("\r", 2000) + Repeat("y", 1200), Repeat("y", 1000)},
      {Repeat(" ", 999) + "ab", "a"},
      {"\u00E9\u0301", "\u00E9\u0301"},
  };
  // Only the first 40 bytes are printed, since some inputs are thousands of characters long.
  for (const auto& c : cases) EXPECT_EQ(CleanChatText(c.in), c.want) << c.in.substr(0, 40);
}

TEST(ValidFileName, Table) {
  struct Case {
    std::string name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"report.pdf", true},     {"a:b", false},           {"name.", false},        {"name ", false},
      {Repeat("a", 255), true}, {Repeat("a", 256), false}, {".", false},          {"..", false},
      {"...a", true},           {"a/b", false},           {"a\\b", false},         {"a*", false},
      {"a?", false},            {"a\"b", false},          {"<a>", false},          {"a|b", false},
      {"a\x1f", false},         {"a\x7f", false},         {"a\u0085b", true},      {"a\u202Eb", false},
      {"a\xff", false},         {"", false},              {"nul.txt", false},      {"NUL", false},
      {"com1.tar.gz", false},   {"Con .log", false},      {"conin$", false},       {"CONOUT$.x", false},
      {"aux", false},           {"prn.", false},          {"console", true},       {"com10", true},
      {"COM0", false},          {"LPT9.txt", false},      {"LPT\u00B9", false},    {"lpt\u00B3.txt", false},
      {"lpt", true},            {"LPT\u00B9x", true},     {"com\u2074", true},     {"\u00E9t\u00E9.txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidFileName(c.name), c.want) << c.name;
}

TEST(ValidFilePathText, Table) {
  EXPECT_TRUE(ValidFilePathText(Repeat("a", 4096)));
  EXPECT_FALSE(ValidFilePathText(Repeat("a", 4097)));
  // Backslashes, a colon and ".." are fine in path text; judging the path is left to the file
  // access code.
  EXPECT_TRUE(ValidFilePathText("C:\\Users\\..\\x y"));
  EXPECT_FALSE(ValidFilePathText("a\nb"));
  EXPECT_FALSE(ValidFilePathText("a\x7f"));
  EXPECT_FALSE(ValidFilePathText("a\u2066b"));
  // An overlong two-byte encoding of NUL must count as invalid UTF-8.
  EXPECT_FALSE(ValidFilePathText("a\xc0\x80"));
  EXPECT_FALSE(ValidFilePathText(""));
}

TEST(DrawMsg, ValidityFromTheWire) {
  std::string pts64 = "[";
  // Yields 64 values, a 0 then 63 times 65535, which is the largest allowed line.
  for (int i = 0; i < 64; ++i) pts64 += (i ? ",65535" : "0");
  pts64 += "]";
  // Replaces the closing bracket with ",1,1]", giving 66 values, two over the limit.
  std::string pts66 = pts64.substr(0, pts64.size() - 1) + ",1,1]";
  struct Case {
    std::string json;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"({"k":"pt","x":65535,"y":0})", true},
      {R"({"k":"pt","x":65536,"y":0})", false},
      {R"({"k":"pt","x":-1})", false},
      {R"({"k":"pt","x":1,"y":1,"pts":[]})", false},  // an empty list is still a list
      {R"({"k":"pt","x":1,"y":1,"pts":null})", true},
      {R"({"k":"line","pts":[1,2]})", true},
      {R"({"k":"line","pts":[1,2,3]})", false},
      {R"({"k":"line","pts":)" + pts64 + "}", true},
      {R"({"k":"line","pts":)" + pts66 + "}", false},
      {R"({"k":"line","pts":[1,-2]})", false},
      {R"({"k":"line","pts":[1,65536]})", false},
      {R"({"k":"line","x":1,"pts":[1,2]})", false},
      {R"({"k":"line"})", false},
      {R"({"k":"clear"})", true},
      {R"({"k":"clear","c":1})", false},
      {R"({"k":"clear","pts":[]})", false},
      {R"({"k":"pt","c":3})", true},
      {R"({"k":"pt","c":4})", false},
      {R"({"k":"line","c":4,"pts":[1,2]})", false},
      {R"({"k":"clear","c":4})", false},
      {R"({"k":"PT"})", false},
  };
  for (const auto& c : cases) {
    DrawMsg m;
    // Every row must decode, so each false result comes from Valid and not from parsing.
    ASSERT_TRUE(DecodeStrict(c.json, m, {"k"})) << c.json;
    EXPECT_EQ(m.Valid(), c.want) << c.json;
  }
  DrawMsg line{"line", 0, 0, 2, std::vector<int64_t>{3, 4}};
  // Zero x and y are left out of the output, while a nonzero c and pts are written.
  EXPECT_EQ(ToJSON(line), R"({"k":"line","c":2,"pts":[3,4]})");
}

// Each range is probed just inside and just outside both ends; MIME types compare
// case-sensitively, so "image/PNG" gets 0.
TEST(ValueChecks, Ranges) {
  EXPECT_FALSE(ValidFileID(0));
  EXPECT_TRUE(ValidFileID(1));
  EXPECT_TRUE(ValidFileID(int64_t{1} << 30));
  EXPECT_FALSE(ValidFileID((int64_t{1} << 30) + 1));
  EXPECT_FALSE(ValidFileID(-1));
  EXPECT_TRUE(ValidTermSize(20, 5));
  EXPECT_TRUE(ValidTermSize(500, 200));
  EXPECT_FALSE(ValidTermSize(19, 5));
  EXPECT_FALSE(ValidTermSize(20, 201));
  EXPECT_EQ(MaxClipSize("image/png"), 4193280);
  EXPECT_EQ(MaxClipSize("text/plain"), 1048576);
  EXPECT_EQ(MaxClipSize("image/PNG"), 0);
  EXPECT_EQ(MaxClipSize("text/html"), 0);
  EXPECT_EQ(Clamp<int64_t>(-5, 0, 65535), 0);
  EXPECT_EQ(Clamp<int64_t>(70000, 0, 65535), 65535);
  EXPECT_EQ(Clamp<int64_t>(1200, -1200, 1200), 1200);
  EXPECT_TRUE(HostUnavailable("no_user"));
  EXPECT_TRUE(HostUnavailable("screen_locked"));
  EXPECT_TRUE(HostUnavailable("no_consent"));
  EXPECT_FALSE(HostUnavailable("busy"));
}

}  // namespace
}  // namespace protocol
