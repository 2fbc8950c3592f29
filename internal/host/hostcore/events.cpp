/*
 * Turns a session log entry into an event-log record. The outcome chooses the event kind, a flag
 * and a fixed opening sentence. The entry's non-empty fields follow as labelled lines joined by
 * sep, each value cleaned, and the whole text is then cut to kEventTextMax.
 */
#include "internal/host/hostcore/events.h"

#include <fmt/format.h>

#include "internal/host/hostcore/clean.h"

namespace hostcore {

Event EventFor(std::string_view sep, const agent::LogEntry& e) {
  Event ev;
  std::string text;
  if (e.Outcome == "geaccepteerd") {
    ev = {kEventStarted, false, {}};
    text = "Brindlemark: een sessie op deze pc is begonnen.";
  } else if (e.Outcome == "geweigerd") {
    ev = {kEventRefused, true, {}};
    text = "Brindlemark: een sessie op deze pc is geweigerd.";
  } else if (e.Outcome == "privacymodus") {
    ev = {kEventPrivacy, true, {}};
    text = "Brindlemark: privacymodus tijdens een sessie (het scherm was zwart voor de gebruiker).";
  } else {
    ev = {kEventEnded, false, {}};
    text = "Brindlemark: een sessie op deze pc is beëindigd.";
  }
  // An empty value adds no line. Each value is cleaned on its own, so control characters inside a
  // field become blanks.
  auto line = [&](std::string_view label, std::string_view value) {
    if (value.empty()) return;
    text += sep;
    text += label;
    text += ": ";
    text += Clean(value);
  };
  // Any mode other than attended gets the second label, even an empty mode, so this line always
  // appears.
  line("Soort", e.Mode == "attended" ? "op verzoek" : "Farreach");
  line("Wie", e.Operator);
  line("Sleutel", e.Credential);
  line("Sessie", e.SessionID);
  line("Duur", e.Duration);
  // Reason and check are joined before cleaning: reason x and check y give "x (y)". An empty
  // reason drops the line even when a check is set.
  if (!e.Reason.empty()) line("Reden", e.Reason + " (" + e.Check + ")");
  line("Toelichting", e.Detail);
  line("Tijd (UTC)", e.Time);
  ev.text = CutText(std::move(text), kEventTextMax);
  return ev;
}

// count is printed in full, and this text does not go through Clean.
std::string SuppressedText(int64_t count) {
  return fmt::format(
      "Brindlemark: nog {} geweigerde pogingen in het afgelopen uur zijn niet afzonderlijk gelogd; ze staan in "
      "sessies.log.",
      count);
}

}  // namespace hostcore
