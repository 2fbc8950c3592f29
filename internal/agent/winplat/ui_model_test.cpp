/*
 * Unit tests of the portable bar and chat model, with expected values worked out by hand at 96,
 * 120 and 144 dpi. They cover the bar's width and height, the positions of its controls, the clock
 * and bar texts, and cuts that keep surrogate pairs whole. They also cover the chat window's
 * placement, the trimming of its history, the queue of typed lines and the order in which events
 * are taken.
 */
#include "internal/agent/winplat/ui_model.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/utf8.h"

namespace winplat::ui {
namespace {

// At 144 dpi, 560 DIP becomes 840 and 52 becomes 78; at 120 dpi, 810 rounds to 1013 and 52 to
// (6240 + 48) / 96 = 65.
TEST(BarModel, WidthFollowsTheMarkAndChatAndScalesWithDPI) {
  struct Case {
    bool clip, chat;
    int dpi, w, h;
  } cases[] = {
      {true, true, 96, 810, 52}, {true, false, 96, 700, 52}, {false, true, 96, 670, 52},
      {false, false, 96, 560, 52}, {false, false, 144, 840, 78}, {true, true, 120, 1013, 65},
  };
  for (const auto& c : cases) {
    auto r = BarClient(c.dpi, c.clip, c.chat);
    EXPECT_EQ(r.w, c.w) << c.clip << c.chat << c.dpi;
    EXPECT_EQ(r.h, c.h) << c.clip << c.chat << c.dpi;
  }
  // Centred at the top of a work area that does not start at the origin.
  EXPECT_EQ(BarPlacement(Rect{100, 20, 1920, 1040}, 562, 54), (Rect{100 + 679, 20, 562, 54}));
}

TEST(BarModel, ButtonsKeepTheirPlaceFromTheRightEdge) {
  // At 560 pixels and 96 dpi the end button starts at 560 - 130 = 430 and the text box is 560 -
  // 200 = 360 wide.
  auto plain = LayBar(560, 96, false);
  EXPECT_EQ(plain.end, (Rect{430, 10, 120, 32}));
  EXPECT_EQ(plain.text, (Rect{60, 16, 360, 22}));
  EXPECT_FALSE(plain.chatShown);
  auto chat = LayBar(670, 96, true);
  // 670 - 130 - 110 = 430, the chat button sitting just left of the end button.
  EXPECT_EQ(chat.chat, (Rect{430, 10, 100, 32}));
  EXPECT_EQ(chat.end, (Rect{540, 10, 120, 32}));
  EXPECT_EQ(chat.text.w, 670 - 200 - 110);
  // At 144 dpi the end button starts at 840 - 195 = 645 and measures 180 by 48.
  EXPECT_EQ(LayBar(840, 144, false).end, (Rect{645, 15, 180, 48}));
}

TEST(BarModel, ALongTextMakesTheBarTallerSoThatItIsReadWhole) {
  struct Case {
    int dpi, textH, barH, boxH;
  } cases[] = {
      {96, 0, 52, 22},    {96, 18, 52, 22},   {96, 22, 52, 22},  // one line fits the Part's bar
      {96, 23, 53, 23},   {96, 54, 84, 54},                      // three lines of a note: 30 DIP more
      {144, 33, 78, 33},  {144, 81, 126, 81},
  };
  // A text of 23 pixels at 96 dpi gives 16 + 23 + 14 = 53; at 144 dpi, 81 pixels give 24 + 81 + 21
  // = 126.
  for (const auto& c : cases) {
    EXPECT_EQ(BarClientHeight(c.dpi, c.textH), c.barH) << c.dpi << " " << c.textH;
    // 560 * dpi / 96 is the bar's plain width at that dpi.
    const auto l = LayBar(560 * c.dpi / 96, c.dpi, false, c.textH);
    EXPECT_EQ(l.text.h, c.boxH) << c.dpi << " " << c.textH;
    // The text box ends as far above the bar's bottom as the Part's one line does.
    EXPECT_EQ(c.barH - (l.text.y + l.text.h), ScaleDip(14, c.dpi)) << c.dpi << " " << c.textH;
  }
}

TEST(BarModel, ClockAndBarText) {
  EXPECT_EQ(ClockText(0), u"00:00:00");
  EXPECT_EQ(ClockText(3600000 + 61 * 1000 + 999), u"01:01:01");
  // A hundred hours keep all three digits.
  EXPECT_EQ(ClockText(100ull * 3600000 + 5000), u"100:00:05");
  EXPECT_EQ(BarText(u"Ans", u"00:00:01", u"", false), u"Ans kijkt mee  \u00b7  00:00:01");
  EXPECT_EQ(BarText(u"Ans", u"00:00:01", u"", true), u"Ans kijkt mee  \u00b7  00:00:01  \u00b7  klembord gedeeld");
  // A current note takes the mark's place.
  EXPECT_EQ(BarText(u"Ans", u"00:00:01", u"Bestand ontvangen", true),
            u"Ans kijkt mee  \u00b7  00:00:01  \u00b7  Bestand ontvangen");
  // 299 units of name and 299 of note plus the separators exceed 399, so the text is cut to
  // exactly kBarTextMax.
  EXPECT_EQ(BarText(std::u16string(kNameMax, u'x'), u"00:00:01", std::u16string(kNoteMax, u'y'), false).size(),
            kBarTextMax);

  State s;
  s.note.assign(1, u'n');
  s.noteUntil = 1000 + kNoteMs;
  // A note is current strictly before noteUntil and gone at it.
  EXPECT_EQ(s.NoteAt(1000 + kNoteMs - 1), u"n");
  EXPECT_EQ(s.NoteAt(1000 + kNoteMs), u"");
}

TEST(TextLimits, ACutNeverSplitsASurrogatePair) {
  const std::u16string smile = u"\U0001F600";  // two units
  struct Case {
    std::u16string in;
    size_t max;
    std::u16string want;
  } cases[] = {
      {u"abc", 3, u"abc"},
      {u"abcd", 3, u"abc"},
      {u"ab" + smile, 3, u"ab"},               // the pair would be split: cut before it
      {u"ab" + smile, 4, u"ab" + smile},
      {u"a" + smile + u"b", 3, u"a" + smile},
      {std::u16string(1, u'\xD800') + u"x", 1, std::u16string(1, u'\xD800')},  // a lone half is no pair
  };
  for (const auto& c : cases) EXPECT_EQ(Cut(c.in, c.max), c.want) << base::FromUTF16(c.in) << " " << c.max;
  // UTF-8 with a four-byte character survives a round trip through UTF-16.
  EXPECT_EQ(base::FromUTF16(base::ToUTF16("Beëindigen \xF0\x9F\x98\x80")), "Beëindigen \xF0\x9F\x98\x80");
}

TEST(ChatModel, PlacementAndChildren) {
  EXPECT_EQ(ChatPlacement(Rect{0, 0, 1920, 1080}, 96), (Rect{1920 - 16 - 440, 1080 - 16 - 380, 440, 380}));
  auto l = LayChat(440, 380, 96);
  // The history is 380 - 3*10 - 32 = 318 high, leaving room for the input row and two margins.
  EXPECT_EQ(l.history, (Rect{10, 10, 420, 380 - 30 - 32}));
  EXPECT_EQ(l.input, (Rect{10, 380 - 42, 440 - 30 - 90, 32}));
  EXPECT_EQ(l.send, (Rect{440 - 100, 380 - 42, 90, 32}));
}

TEST(ChatModel, HistoryLosesItsFirstPartOnlyAbove60000Units) {
  std::u16string h;
  AppendHistory(h, u"eerste");
  AppendHistory(h, u"tweede");
  EXPECT_EQ(h, u"eerste\r\n\r\ntweede");

  std::u16string full(kHistoryMax, u'a');
  AppendHistory(full, u"b");  // 60000 is not more than 60000
  // Five more units: four for the separator and one for "b".
  EXPECT_EQ(full.size(), kHistoryMax + 5);
  // The pair sits at units 19999 and 20000, so a cut at 20000 would leave its low half and becomes
  // one at 20001; the 60001 units are over the limit.
  std::u16string over(kHistoryCut - 1, u'a');
  over += u"\U0001F600";  // a pair across the cut goes whole
  over += std::u16string(kHistoryMax - kHistoryCut, u'c');
  AppendHistory(over, u"z");
  EXPECT_EQ(over, std::u16string(kHistoryMax - kHistoryCut - 1, u'c') + u"c\r\n\r\nz");
}

TEST(ChatModel, TypedLinesWaitOnlyWhileChatIsActiveAndAtMostEight) {
  State s;
  // Chat is not active yet, so nothing queues.
  EXPECT_FALSE(s.QueueLine(u"te vroeg"));
  s.chatActive = true;
  for (int i = 0; i < 8; i++) EXPECT_TRUE(s.QueueLine(u"regel"));
  EXPECT_FALSE(s.QueueLine(u"negende"));
  EXPECT_EQ(s.lines.size(), 8u);
}

TEST(UIEvents, TakenInOrderAndCoalescedPerKind) {
  Events ev;
  EXPECT_EQ(ev.Wait(0), Event::kNone);
  ev.Raise(Event::kChatLine);
  ev.Raise(Event::kEnd);
  ev.Raise(Event::kEnd);  // two presses before anyone looked: one event
  ev.Raise(Event::kClosed);
  // Closed comes first though raised last, and the two end raises come out as one kEnd.
  EXPECT_EQ(ev.Wait(0), Event::kClosed);
  EXPECT_EQ(ev.Wait(0), Event::kEnd);
  EXPECT_EQ(ev.Wait(0), Event::kChatLine);
  EXPECT_EQ(ev.Wait(0), Event::kNone);

  // Whether the raise lands before or during the wait, the counter or the wake flag makes Wait
  // return long before 60 s.
  std::jthread later([&] { ev.Raise(Event::kElevation); });
  EXPECT_EQ(ev.Wait(60000), Event::kElevation);  // the wake event ends the wait
}

}  // namespace
}  // namespace winplat::ui
