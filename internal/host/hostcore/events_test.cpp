/*
 * Checks EventFor against fixed log entries: the outcome picks the event id, warning flag and
 * header, the labelled lines follow in a fixed order joined by the caller's separator, and
 * over-long text is cut without breaking UTF-8 and ends in an ellipsis.
 */
#include "internal/host/hostcore/events.h"

#include <gtest/gtest.h>

#include "internal/base/utf8.h"

namespace hostcore {
namespace {

// Only time, operator, credential, mode and outcome are set, so the expected text has just the
// Soort, Wie, Sleutel and Tijd lines after the header.
agent::LogEntry Entry(std::string outcome, std::string mode) {
  agent::LogEntry e;
  e.Time = "2026-03-04T05:06:07Z";
  e.Operator = "jan@zephorin.example";
  e.Credential = "Jan's sleutel";
  e.Mode = std::move(mode);
  e.Outcome = std::move(outcome);
  return e;
}

TEST(EventFor, OutcomeChoosesIdTypeAndHeader) {
  struct Case {
    std::string outcome, mode;
    uint32_t id;
    bool warning;
    std::string header, soort;
  } cases[] = {
      {"geaccepteerd", "unattended", 101, false, "Brindlemark: een sessie op deze pc is begonnen.", "Farreach"},
      {"geweigerd", "attended", 102, true, "Brindlemark: een sessie op deze pc is geweigerd.", "op verzoek"},
      {"beëindigd", "unattended", 103, false, "Brindlemark: een sessie op deze pc is beëindigd.", "Farreach"},
      {"iets anders", "", 103, false, "Brindlemark: een sessie op deze pc is beëindigd.", "Farreach"},
      {"privacymodus", "attended", 107, true,
       "Brindlemark: privacymodus tijdens een sessie (het scherm was zwart voor de gebruiker).", "op verzoek"},
  };
  // The unknown outcome falls back to id 103 and the ended header; an empty mode is shown as
  // Farreach, like unattended.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    auto ev = EventFor("\r\n", Entry(c.outcome, c.mode));
    EXPECT_EQ(ev.id, c.id);
    EXPECT_EQ(ev.warning, c.warning);
    EXPECT_EQ(ev.text, c.header + "\r\nSoort: " + c.soort +
                           "\r\nWie: jan@zephorin.example\r\nSleutel: Jan's sleutel\r\nTijd (UTC): 2026-03-04T05:06:07Z");
  }
}

TEST(EventFor, LinesInOrderAndTheReasonLine) {
  auto e = Entry("beëindigd", "unattended");
  e.SessionID = "AAECAwQFBgcICQoLDA0ODw";
  e.Duration = "1h2m3s";
  e.Reason = "consent_denied";
  e.Detail = "de gebruiker\tweigerde";
  // A tab in Detail comes out as a space, and the reason line shows the check in parentheses,
  // empty when there is none.
  EXPECT_EQ(EventFor("|", e).text,
            "Brindlemark: een sessie op deze pc is beëindigd.|Soort: Farreach|Wie: jan@zephorin.example"
            "|Sleutel: Jan's sleutel|Sessie: AAECAwQFBgcICQoLDA0ODw|Duur: 1h2m3s|Reden: consent_denied ()"
            "|Toelichting: de gebruiker weigerde|Tijd (UTC): 2026-03-04T05:06:07Z");
  e.Check = "C12";
  EXPECT_NE(EventFor("|", e).text.find("|Reden: consent_denied (C12)|"), std::string::npos);
  e.Reason.clear();
  EXPECT_EQ(EventFor("|", e).text.find("Reden"), std::string::npos) << "no reason, no line, even with a check";
}

TEST(EventFor, LongTextIsCutAt2000Bytes) {
  auto e = Entry("geweigerd", "unattended");
  // Eight values of 300 bytes already pass 2000 bytes before the header and labels are counted, so
  // the text must be cut.
  const std::string long_ = std::string(290, 'a') + "ééééé";  // each value is cleaned to 300 bytes
  e.Operator = e.Credential = e.SessionID = e.Duration = e.Reason = e.Check = e.Detail = e.Time = long_;
  auto ev = EventFor("\r\n", e);
  ASSERT_TRUE(ev.text.ends_with("…"));
  EXPECT_LE(ev.text.size(), 2000 + std::string("…").size());
  // The one-byte slack lets the cut fall before a two-byte é instead of splitting it; the ellipsis
  // itself adds three bytes.
  EXPECT_GE(ev.text.size(), 1999 + std::string("…").size());
  EXPECT_TRUE(base::ValidUTF8(ev.text));
}

}  // namespace
}  // namespace hostcore
