/*
 * Unit tests for the base library: error wrapping, identity and payloads; quoting, hex and
 * duration text; UTF-8 checks and UTF-16 conversion; service-only environment entries; civil-time
 * round trips; and how the fake clock releases and stops its waits.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/service_env.h"
#include "internal/base/utf8.h"

namespace base {
namespace {

TEST(Error, WrapKeepsTheInnerErrorRecognisable) {
  const Error kTooLarge = Error::Sentinel("te groot");
  Error e = Wrap(Wrap(kTooLarge, "inhoud"), "welcome");
  EXPECT_EQ(e.Text(), "welcome: inhoud: te groot");
  EXPECT_TRUE(Is(e, kTooLarge));
  // Is compares node identity, not text, so a second sentinel with equal text does not match.
  EXPECT_FALSE(Is(e, Error::Sentinel("te groot")));  // same text, other identity
  // Is only searches downward: the inner error does not contain its wrapper.
  EXPECT_FALSE(Is(kTooLarge, e));

  // WrapText replaces the whole text but still links the inner node, so the sentinel stays
  // findable.
  Error custom = WrapText(kTooLarge, "configuratie: te groot (draai als Administrator)");
  EXPECT_TRUE(Is(custom, kTooLarge));
}

TEST(Error, JoinAndPayload) {
  const Error a("TPM: weg");
  const Error b("software: ook weg");
  Error j = Join(a, b);
  // Join puts the texts on separate lines and links both nodes as causes, so Is finds either.
  EXPECT_EQ(j.Text(), "TPM: weg\nsoftware: ook weg");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));

  struct Refusal {
    std::string check;
  };
  // WithPayload adds a node holding the Refusal above "nee", and Wrap adds another above that; As
  // walks down the chain to reach it.
  Error p = Wrap(Error("nee").WithPayload(Refusal{"C5e"}), "aanbod");
  ASSERT_NE(As<Refusal>(p), nullptr);
  EXPECT_EQ(As<Refusal>(p)->check, "C5e");
  // As matches the exact payload type through std::any_cast, so asking for int finds nothing.
  EXPECT_EQ(As<int>(p), nullptr);
}

TEST(Format, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a", "\"a\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01\x7f", R"("\n\t\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"é€", "\"é€\""},
      {"\xE2\x80\xAE", R"("\u202e")"},  // bidirectional override is not printable
      {"\xC2\xA0", R"("\u00a0")"},      // no-break space is not printable
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    // Unquoted, the same escapes with quotes and backslashes left as they are.
    if (c.in.find_first_of("\"\\") == std::string::npos) {
      EXPECT_EQ(EscapeUnprintable(c.in), c.want.substr(1, c.want.size() - 2)) << c.in;
    }
  }
  // Shows that difference directly: quote and backslash stay as they are, while the newline still
  // becomes \n.
  EXPECT_EQ(EscapeUnprintable("a\"b\\c\nfout: x"), R"(a"b\c\nfout: x)");
}

TEST(Format, HexAndDurations) {
  // The explicit length is needed because the literal starts with a zero byte.
  EXPECT_EQ(Hex(std::string_view("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(HexInt(0x80090016u), "0x80090016");
  EXPECT_EQ(HexInt(0), "0x0");
  // Covers each branch of FormatDuration: below one second with a fraction, minutes and hours
  // added only when nonzero, hours not rolled into days (90061 s is 25 h, 1 min, 1 s), and
  // negatives.
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0s, "0s"},         {1s, "1s"},          {16s, "16s"},        {30s, "30s"},
      {60s, "1m0s"},      {600s, "10m0s"},     {3600s, "1h0m0s"},   {1500ms, "1.5s"},
      {250ms, "250ms"},   {Duration(1), "1ns"}, {Duration(1500), "1.5\xC2\xB5s"},
      {-2s, "-2s"},       {90061s, "25h1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Utf8, DecodeAndRepair) {
  EXPECT_TRUE(ValidUTF8("héllo €𝄞"));
  // An overlong NUL, an encoded surrogate, a value above U+10FFFF, a truncated sequence and a lone
  // continuation byte.
  for (std::string bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << Hex(bad);
  }
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Utf8, UTF16BothWays) {
  // The invalid trailing byte becomes U+FFFD; the emoji becomes a surrogate pair.
  EXPECT_EQ(ToUTF16("a\xC3\xABz\xF0\x9F\x98\x80\xff"), u"a\u00ebz\U0001F600\uFFFD");
  EXPECT_EQ(FromUTF16(u"a\u00ebz\U0001F600"), "a\xC3\xABz\xF0\x9F\x98\x80");
  const char16_t lone[] = {u'x', 0xD83D, u'y', 0xDE00};  // halves of a pair, apart
  // Each unpaired surrogate becomes U+FFFD, written as EF BF BD in UTF-8.
  EXPECT_EQ(FromUTF16(std::u16string_view(lone, 4)), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

TEST(ServiceEnv, OnlyWhatIsMeantForTheServiceItself) {
  struct {
    std::string_view entry;
    bool only;
  } cases[] = {{"BRINDLEMARK_SERVICE=1", true},     {"BRINDLEMARK_SERVICE=", true},
               {"NOTIFY_SOCKET=/run/systemd/notify", true}, {"LISTEN_FDS=2", true},
               {"BRINDLEMARK_SERVICE_BUS=unix:path=/x", false}, {"XBRINDLEMARK_SERVICE=1", false},
               {"BRINDLEMARK_SESSION=2", false},   {"PATH=/usr/bin", false}};
  for (const auto& c : cases) EXPECT_EQ(ServiceOnlyEnv(c.entry), c.only) << c.entry;
}

TEST(Clock, CivilRoundTripAcrossTheWholeRange) {
  // The last nanosecond of each year must not carry into the next year, before the epoch as well
  // as after it.
  for (int64_t year : {0, 1, 1969, 1970, 2000, 2024, 2262, 9999}) {
    Time t = Time::FromCivil(year, 12, 31, 23, 59, 59, 999999999);
    Time::Civil c = t.ToCivil();
    EXPECT_EQ(c.year, year);
    EXPECT_EQ(c.month, 12);
    EXPECT_EQ(c.day, 31);
    EXPECT_EQ(c.sec, 59);
    EXPECT_EQ(c.nsec, 999999999);
  }
  EXPECT_EQ(Time::FromCivil(2024, 2, 29, 12, 0, 0).RFC3339(), "2024-02-29T12:00:00Z");
  // One nanosecond before the epoch borrows a whole second, landing on the previous day.
  EXPECT_EQ(Time::FromCivil(1970, 1, 1).Add(-1ns).RFC3339(), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Time::FromCivil(2026, 1, 2).Sub(Time::FromCivil(2026, 1, 1)), 86400s);
}

TEST(Clock, FakeClockReleasesWaitersOnAdvance) {
  FakeClock clock;
  std::atomic<bool> done{false};
  std::jthread sleeper([&](std::stop_token st) {
    EXPECT_TRUE(clock.Sleep(60s, st));
    done = true;
  });
  while (clock.Waiters() == 0) std::this_thread::sleep_for(1ms);
  clock.Advance(59s);
  // Gives the sleeper's 1 ms polls time to finish if it wrongly ended at 59 s.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(done);

  std::jthread stopped([&](std::stop_token st) { EXPECT_FALSE(clock.Sleep(1h, st)); });
  // Sleep returns false whether the stop comes before or during the wait; jthread joins when it
  // goes out of scope.
  stopped.request_stop();
}

}  // namespace
}  // namespace base
