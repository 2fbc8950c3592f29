/*
 * Turns a downloaded file's name or a typed text into a 16-character installation code of a-z and
 * 2-7; a typed 8-digit help code is passed to a caller-given lookup instead. Both patterns are
 * compiled once, into function-local statics. ResolveTypedCode first tries the text as an
 * installation code, then as a help code. The lookup's answer goes through the same normalizing as
 * typed text, so a reply with blanks, hyphens or capitals is accepted too.
 */
#include "internal/host/winhost/install/installcode.h"

#include <re2/re2.h>

#include "internal/agent/signalling/helpcode.h"

namespace winhost {

namespace {

const RE2& fileNamePattern() {
  // (?i) also lets the code's character class match capitals, so the captured group can be upper
  // case; lower() folds it afterwards.
  static const RE2 re(R"((?i)^BrindlemarkHost-([a-z2-7]{16})(?: ?\([0-9]{1,3}\))?\.exe$)");
  return re;
}

const RE2& codePattern() {
  static const RE2 re("^[a-z2-7]{16}$");
  return re;
}

// Folds ASCII only: bytes outside A-Z, UTF-8 sequences included, are left unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// n reports how many bytes the space at i takes, 1 or 2, so the caller can step over it.
bool isSpaceAt(std::string_view s, size_t i, size_t& n) {
  n = 1;
  const char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // The no-break space and the next line character, as UTF-8.
  if (c == '\xC2' && i + 1 < s.size() && (s[i + 1] == '\xA0' || s[i + 1] == '\x85')) {
    n = 2;
    return true;
  }
  return false;
}

std::string_view trimSpace(std::string_view s) {
  size_t n = 0;
  while (!s.empty() && isSpaceAt(s, 0, n)) s.remove_prefix(n);
  // The end is checked by hand because isSpaceAt only reads forward from an index.
  while (!s.empty()) {
    if (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && s[s.size() - 2] == '\xC2' && (s.back() == '\xA0' || s.back() == '\x85')) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

constexpr char kWrongTitle[] = "Deze code klopt niet";

}  // namespace

std::optional<std::string> InstallCodeFromPath(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string code;
  if (!RE2::FullMatch(base, fileNamePattern(), &code)) return std::nullopt;
  return lower(std::move(code));
}

std::optional<std::string> NormalizeInstallCode(std::string_view text) {
  // The limit applies before trimming: 16 code letters followed by 49 blanks, 65 bytes, is
  // refused.
  if (text.size() > 64) return std::nullopt;
  std::string out;
  for (char c : trimSpace(text)) {
    // Only blanks, hyphens and tabs are dropped inside the text; other white space, such as a
    // newline, stays and fails the pattern.
    if (c == ' ' || c == '-' || c == '\t') continue;
    out += c;
  }
  out = lower(std::move(out));
  if (!RE2::FullMatch(out, codePattern())) return std::nullopt;
  return out;
}

typedCode ResolveTypedCode(std::string_view typed, const resolveFunc& resolve) {
  if (auto code = NormalizeInstallCode(typed)) return {*code, "", ""};
  auto [digits, isHelpCode] = agent::NormalizeHelpCode(typed);
  if (!isHelpCode || !resolve) {
    return {"", kWrongTitle,
            "Een code heeft 8 cijfers, bijvoorbeeld 1234 5678. Kijk de code na en typ hem opnieuw."};
  }
  auto answer = resolve(digits);
  if (!answer) {
    if (base::Is(answer.error(), agent::ErrTooManyCodes)) {
      return {"", "Even geduld", "Er zijn te veel codes geprobeerd. Wacht tien minuten en probeer het dan opnieuw."};
    }
    return {"", "Geen verbinding",
            "De code kon niet worden nagekeken bij ZEPHORIN. Controleer de internetverbinding en probeer het "
            "opnieuw."};
  }
  // An empty answer, meaning the server knows no code for the digits, fails here and gives the
  // expired message.
  if (auto code = NormalizeInstallCode(*answer)) return {*code, "", ""};
  return {"", kWrongTitle, "Deze code klopt niet of is verlopen. Vraag ZEPHORIN om een nieuwe code."};
}

}  // namespace winhost
