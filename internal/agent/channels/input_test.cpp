/*
 * Tests inputHandler against a recording fake injector and a fake clock. The table-driven Messages
 * test builds a fresh handler for each case and replays its steps, advancing the clock before a
 * step where asked. It drops the injections of repeated filler steps and compares the rest with
 * the expected calls, checking the counters where a case sets them. Separate tests cover
 * releaseAll, finish, an injector without the secure attention sequence, a null injector, and the
 * key-map table together with textUnits.
 */
#include "internal/agent/channels/input.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/agent/testing/fake_platform.h"

namespace agent {
namespace {

using testing::FakeInjector;
using testing::FakeRecorder;

// "Unicode 0061 0061 ..." for n units u.
std::string typed(int n, std::string_view unit) {
  // Builds the recorder's expected line for n identical units, for example typed(2, "0061") gives
  // "Unicode 0061 0061".
  std::string s = "Unicode";
  for (int i = 0; i < n; ++i) s += fmt::format(" {}", unit);
  return s;
}

std::string mm(int x) { return fmt::format(R"({{"k":"mm","x":{},"y":1}})", x); }
std::string txt(std::string_view s) { return fmt::format(R"({{"k":"txt","s":"{}"}})", s); }
// The doubled braces are literal braces for fmt, and fmt writes a bool as true or false, which is
// what the JSON field d takes.
std::string key(std::string_view code, bool d) { return fmt::format(R"({{"k":"key","code":"{}","d":{}}})", code, d); }

struct Step {
  std::string msg;
  int repeat = 1;
  // Milliseconds the fake clock is moved forward before this step's messages are handled.
  int advanceMs = 0;  // before the message
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // The injections after the filler messages (those from steps with repeat > 1) are taken out.
  std::vector<std::string> want;
  int64_t got = -1, limited = -1;  // -1: not checked
};

TEST(InputHandler, Messages) {
  // The prefix of 1025 bytes is one byte over kMaxInputMessage. It is dropped before counting or
  // decoding, so its being cut-off JSON does not matter.
  const std::string big = R"({"k":"mm","x":1,"y":1,"pad":")" + std::string(1024, 'a') + "\"}";
  // Budget example for "text units share the budget": each of the 31 texts of 64 letters costs 1 +
  // 63 units, giving 1984. The 16-letter text brings this to exactly 2000. The following mm(6) is
  // then limited, so got is 33 and limited is 1.
  const Case cases[] = {
      {"mm clamped to the screen", {{R"({"k":"mm","x":-5,"y":70000})"}}, {"MouseMove 0 65535"}},
      {"over 1024 bytes: dropped uncounted", {{big.substr(0, 1025)}, {mm(7)}}, {"MouseMove 7 1"}, 1, 0},
      {"undecodable and unknown messages counted, ignored",
       {{R"({"k":"mm","x":"a"})"}, {"[1]"}, {"{"}, {R"({"k":"MM","x":3})"}, {R"({"k":"zz"})"}},
       {},
       5,
       0},
      {"2001st message in a window limited, the next window passes",
       {{mm(1), 2000}, {mm(2)}, {mm(3), 1, 1000}},
       {"MouseMove 3 1"},
       2002,
       1},
      {"64 characters typed, 65 not", {{txt(std::string(64, 'a'))}, {txt(std::string(65, 'b'))}}, {typed(64, "0061")}},
      {"tab between letters left out", {{txt("a\\tb")}}, {"Unicode 0061 0062"}},
      {"nothing printable: no injection", {{txt("\\t")}, {txt("")}, {txt("\\ufffd")}}, {}},
      {"above U+FFFF: two units", {{txt("x\U0001F600")}}, {"Unicode 0078 d83d de00"}},
      {"two-unit character over the budget's last unit", {{mm(1), 1999}, {txt("\U0001F600")}}, {}, 2000, 0},
      {"one-unit text on the budget's last unit", {{mm(1), 1999}, {txt("a")}}, {"Unicode 0061"}, 2000, 0},
      {"text units share the budget with messages",
       {{txt(std::string(64, 'a')), 31}, {txt(std::string(16, 'b'))}, {mm(6)}},
       {typed(16, "0062")},
       33,
       1},
      {"repeated press, release, second release ignored",
       {{key("KeyA", true)}, {key("KeyA", true)}, {key("KeyA", false)}, {key("KeyA", false)}},
       {"Key 30 0 1", "Key 30 0 1", "Key 30 0 0"}},
      {"unknown key code ignored", {{key("KeyÄ", true)}, {key("", true)}}, {}},
      {"extended keys",
       {{key("NumpadEnter", true)}, {key("Enter", true)}, {key("PrintScreen", true)}, {key("MediaTrackNext", true)}},
       {"Key 28 1 1", "Key 28 0 1", "Key 55 1 1", "Key 25 1 1"}},
      {"buttons: only l, r, m; state changes only",
       {{R"({"k":"mb","b":"x","d":true})"},
        {R"({"k":"mb","b":"left","d":true})"},
        {R"({"k":"mb","b":"l","d":false})"},
        {R"({"k":"mb","b":"l","d":true})"},
        {R"({"k":"mb","b":"l","d":true})"},
        {R"({"k":"mb","b":"r","d":true})"},
        {R"({"k":"mb","b":"l"})"}},
       {"MouseButton l 1", "MouseButton r 1", "MouseButton l 0"}},
      {"wheel clamped, nothing for 0 and 0",
       {{R"({"k":"mw","dx":5000,"dy":0})"}, {R"({"k":"mw","dx":0,"dy":0})"}, {R"({"k":"mw","dy":-9999})"}},
       {"Wheel 1200 0", "Wheel 0 -1200"}},
      {"sas releases held keys first, then at most once per 2 s",
       {{key("ShiftLeft", true)},
        {R"({"k":"mb","b":"m","d":true})"},
        {R"({"k":"sas"})"},
        {R"({"k":"sas"})", 1, 1999},
        {R"({"k":"sas"})", 1, 1}},
       {"Key 42 0 1", "MouseButton m 1", "Key 42 0 0", "MouseButton m 0", "SecureAttention", "SecureAttention"}},
      {"rel releases everything held once",
       {{key("ControlRight", true)}, {R"({"k":"mb","b":"r","d":true})"}, {R"({"k":"rel"})"}, {R"({"k":"rel"})"}},
       {"Key 29 1 1", "MouseButton r 1", "Key 29 1 0", "MouseButton r 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecorder rec;
    base::FakeClock clock;
    // A fresh handler, clock and recorder per case keep the budget, held state and SAS interval
    // from leaking between cases.
    inputHandler h(std::make_shared<FakeInjector>(rec), clock);
    size_t filler = 0;
    for (const auto& s : c.steps) {
      clock.Advance(std::chrono::milliseconds(s.advanceMs));
      size_t before = rec.Calls().size();
      for (int i = 0; i < s.repeat; ++i) h.handle(s.msg);
      // Only steps repeated more than once are filler. Their injections are counted so that the
      // comparison below skips exactly that many leading calls.
      if (s.repeat > 1) filler += rec.Calls().size() - before;
    }
    auto calls = rec.Calls();
    // This guards the iterator arithmetic on the next line in case fewer calls were recorded than
    // were counted as filler.
    ASSERT_GE(calls.size(), filler);
    std::vector<std::string> rest(calls.begin() + static_cast<ptrdiff_t>(filler), calls.end());
    EXPECT_EQ(rest, c.want);
    if (c.got >= 0) {
      EXPECT_EQ(h.got(), c.got);
    }
    if (c.limited >= 0) {
      EXPECT_EQ(h.limited(), c.limited);
    }
  }
}

TEST(InputHandler, ReleaseAllLeavesNothingHeld) {
  FakeRecorder rec;
  base::FakeClock clock;
  inputHandler h(std::make_shared<FakeInjector>(rec), clock);
  h.handle(key("KeyA", true));
  h.handle(key("ArrowUp", true));
  h.handle(R"({"k":"mb","b":"l","d":true})");
  rec.ClearCalls();
  h.releaseAll();
  auto calls = rec.Calls();
  // releaseAllLocked walks a set and a map, so the release order follows their sorting rather than
  // press order; sorting makes the comparison independent of it.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"Key 30 0 0", "Key 72 1 0", "MouseButton l 0"}));
  rec.ClearCalls();
  // The first releaseAll cleared the held state, so a second one and a release of KeyA inject
  // nothing.
  h.releaseAll();
  h.handle(key("KeyA", false));  // no longer held: ignored
  EXPECT_TRUE(rec.Calls().empty());
}

TEST(InputHandler, NothingIsPressedAfterTheSessionsEnd) {
  FakeRecorder rec;
  base::FakeClock clock;
  inputHandler h(std::make_shared<FakeInjector>(rec), clock);
  h.handle(key("KeyA", true));
  h.finish();
  // A message that was already on its way in when the session ended.
  h.handle(key("KeyB", true));
  h.handle(R"({"k":"mb","b":"l","d":true})");
  h.handle(txt("x"));
  // Only the press before finish and its release by finish are recorded; the three messages after
  // finish are counted but not injected.
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"Key 30 0 1", "Key 30 0 0"}));
}

TEST(InputHandler, WithoutCtrlAltDelOrInjector) {
  struct Plain final : Injector {
    FakeInjector inner;
    explicit Plain(FakeRecorder& r) : inner(r) {}
    void Key(uint16_t s, bool e, bool d) override { inner.Key(s, e, d); }
    void MouseButton(uint8_t b, bool d) override { inner.MouseButton(b, d); }
    void MouseMove(int x, int y) override { inner.MouseMove(x, y); }
    void SetMonitor(int i) override { inner.SetMonitor(i); }
    void Unicode(std::span<const uint16_t> u) override { inner.Unicode(u); }
    void Wheel(int dx, int dy) override { inner.Wheel(dx, dy); }
  };
  FakeRecorder rec;
  base::FakeClock clock;
  inputHandler h(std::make_shared<Plain>(rec), clock);
  h.handle(key("KeyA", true));
  h.handle(R"({"k":"sas"})");  // cannot be sent: nothing happens, the key stays held
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"Key 30 0 1"}));

  // With a null injector, messages are still counted, and releaseAll only clears state.
  inputHandler none(nullptr, clock);
  none.handle(mm(1));
  none.releaseAll();
  EXPECT_EQ(none.got(), 1);
}

TEST(KeyMap, TableAndTextUnits) {
  // The table is expected to hold 129 codes. Lookups are case-sensitive, as the failed lookup of
  // "escape" shows.
  EXPECT_EQ(keyMapSize(), 129u);
  struct {
    std::string_view code;
    uint16_t sc;
    bool ext;
  } keys[] = {{"Escape", 0x01, false},    {"NumpadDecimal", 0x53, false}, {"F11", 0x57, false},
              {"F23", 0x6E, false},       {"NumpadComma", 0x7E, false},   {"Delete", 0x53, true},
              {"MediaStop", 0x24, true},  {"ContextMenu", 0x5D, true},    {"AltRight", 0x38, true}};
  for (const auto& k : keys) {
    auto sc = keyMap(k.code);
    ASSERT_TRUE(sc) << k.code;
    EXPECT_EQ(sc->code, k.sc) << k.code;
    EXPECT_EQ(sc->extended, k.ext) << k.code;
  }
  EXPECT_FALSE(keyMap("escape"));
  EXPECT_TRUE(textUnits("a\xff").empty());  // not UTF-8
  EXPECT_EQ(textUnits("\xc3\xa9 \xe2\x80\x8b!"), (std::vector<uint16_t>{0xe9, 0x20, 0x21}));  // ZWSP is a format char
}

}  // namespace
}  // namespace agent
