/*
 * Extracts SHA-256 DTLS fingerprints from SDP text. SDPFingerprints splits the text into lines and
 * uses a case-folding search to find any line mentioning fingerprint. That line must start with
 * the exact a=fingerprint: prefix and name sha-256 in any case, and its value goes to
 * ParseFingerprintHex. Any malformed fingerprint line fails the whole parse rather than being
 * skipped.
 */
#include "internal/trust/sdp.h"

namespace trust {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the haystack is folded, so the needle must already be lower case.
bool ContainsFoldedASCII(std::string_view hay, std::string_view lower_needle) {
  if (hay.size() < lower_needle.size()) return false;
  for (size_t i = 0; i + lower_needle.size() <= hay.size(); ++i) {
    size_t j = 0;
    while (j < lower_needle.size() && AsciiLower(hay[i + j]) == lower_needle[j]) ++j;
    if (j == lower_needle.size()) return true;
  }
  return false;
}

bool EqualFoldASCII(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != lower_b[i]) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<Fingerprint> ParseFingerprintHex(std::string_view value) {
  // 32 parts means exactly 31 colons; count first so the size error wins over a bad part.
  size_t colons = 0;
  for (char c : value) colons += c == ':';
  if (colons != 31) return base::Fail("sha-256-fingerprint heeft geen 32 bytes");
  Fingerprint out{};
  size_t pos = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // The last part runs to the end of the text, so a trailing space or extra digit makes it
    // longer than two characters and it fails.
    const size_t end = i + 1 < out.size() ? value.find(':', pos) : value.size();
    const std::string_view part = value.substr(pos, end - pos);
    // Any part that is not exactly two characters, including an empty one from "::", yields -1 and
    // fails.
    const int hi = part.size() == 2 ? HexDigit(part[0]) : -1;
    const int lo = part.size() == 2 ? HexDigit(part[1]) : -1;
    if (hi < 0 || lo < 0) return base::Fail("ongeldige fingerprint");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos = end + 1;
  }
  return out;
}

base::Result<std::vector<Fingerprint>> SDPFingerprints(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  std::vector<Fingerprint> out;
  size_t pos = 0;
  // Using <= reads a final line that has no newline. After a trailing newline, the empty last line
  // is read and skipped.
  while (pos <= sdp.size()) {
    size_t nl = sdp.find('\n', pos);
    if (nl == std::string_view::npos) nl = sdp.size();
    std::string_view line = sdp.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The match ignores case, so a line such as "A=FINGERPRINT:..." reaches the prefix check and
    // is refused rather than ignored.
    if (!ContainsFoldedASCII(line, "fingerprint")) continue;
    if (!line.starts_with(kPrefix)) return base::Fail("onverwachte regel met fingerprint");
    const std::string_view rest = line.substr(kPrefix.size());
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return base::Fail("fingerprint-regel zonder waarde");
    if (!EqualFoldASCII(rest.substr(0, blank), "sha-256")) return base::Fail("fingerprint is geen sha-256");
    auto fp = ParseFingerprintHex(rest.substr(blank + 1));
    if (!fp) return std::unexpected(fp.error());
    out.push_back(*fp);
  }
  if (out.empty()) return base::Fail("geen fingerprint in de SDP");
  return out;
}

}  // namespace trust
