/*
 * Makes arbitrary text fit for the service's logs. Clean turns control characters into blanks and
 * invalid bytes into U+FFFD, and stops a few bytes past the limit. It then hands the result to
 * CutText, which trims on a character boundary and marks the cut. The update and rollback texts
 * are formatted first and cleaned whole.
 */
#include "internal/host/hostcore/clean.h"

#include <fmt/format.h>

#include "internal/base/utf8.h"

namespace hostcore {

// Example: 299 ASCII bytes, then é, with max 300. text[300] is a continuation byte, so cut backs
// up to 299. The result is 299 bytes plus the ellipsis, which comes on top of max.
std::string CutText(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  // Back up over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "…";
  return text;
}

std::string Clean(std::string_view text) {
  std::string out;
  // The reservation is capped because the output stops growing just past kCleanMax.
  out.reserve(std::min(text.size(), kCleanMax + 8));
  size_t i = 0;
  // Past 300 bytes of output the rest only decides that "…" follows; a few bytes more suffice.
  while (i < text.size() && out.size() <= kCleanMax) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
      ++i;
      continue;
    }
    // A genuine U+FFFD in the input decodes with length 3 and is copied. Only a lone invalid byte
    // (error rune, length 1) becomes a fresh U+FFFD, one per byte.
    auto [r, len] = base::DecodeRune(text, i);
    if (r >= 0x80 && r <= 0x9F) {
      out += ' ';
    } else if (r == base::kRuneError && len == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return CutText(std::move(out), kCleanMax);
}

std::string UpdatedText(std::string_view previous, std::string_view next) {
  return Clean(fmt::format("Brindlemark Host is bijgewerkt van {} naar {}.", previous, next));
}

std::string RolledBackText(std::string_view previous, std::string_view failed) {
  return Clean(fmt::format(
      "Brindlemark Host {} startte niet goed en is teruggezet naar {}. Versie {} wordt niet opnieuw geïnstalleerd.",
      failed, previous, failed));
}

}  // namespace hostcore
