/*
 * Cleans drive-letter paths from the console into one canonical form, and finds their parent
 * folders. It also sorts and caps folder listings, and makes numbered names when a file name is
 * taken. checkLocalPath produces the form that parentOfPath expects. listReading drains a
 * folderReading into a FileListing, then orders it with sortFileEntries.
 */
#include "internal/agent/channels/files_local.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "internal/base/utf8.h"
#include "internal/protocol/checks.h"

namespace agent {

base::Result<std::string> checkLocalPath(std::string_view path) {
  if (!protocol::ValidFilePathText(path)) return base::Fail(errBadPath());
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Both kinds of slash are already backslashes here, so "c:/a" passes as "c:\a". Any colon after
  // the drive's own is refused.
  if (p.size() < 3 || !isLetter(p[0]) || p[1] != ':' || p[2] != '\\') return base::Fail(errBadPath());
  if (p.find(':', 2) != std::string::npos) return base::Fail(errBadPath());

  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(p).substr(3);
  while (!rest.empty()) {
    const size_t cut = rest.find('\\');
    const std::string_view el = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    // Empty and '.' elements drop out, and '..' removes one element but never climbs above the
    // root. Example: "C:\a\..\..\b\" becomes "C:\b". The letter keeps the case it came with.
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(el);
  }
  std::string out = p.substr(0, 3);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

// For "C:\a" the cut falls at 2, so the root "C:\" is kept whole. For the root itself, the result
// equals the input and an empty string comes back.
std::string parentOfPath(std::string_view clean) {
  const size_t cut = clean.rfind('\\');
  if (cut == std::string_view::npos) return {};
  std::string dir(clean.substr(0, cut == 2 ? 3 : cut));
  return dir == clean ? std::string{} : dir;
}

namespace {

// Lower-cases each code point with ICU, so sorting ignores case beyond ASCII.
std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    i += n;
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  return out;
}

}  // namespace

void sortFileEntries(std::vector<protocol::FileEntry>& entries) {
  struct Keyed {
    std::string key;
    protocol::FileEntry e;
  };
  std::vector<Keyed> ks;
  ks.reserve(entries.size());
  for (auto& e : entries) ks.push_back({lowerName(e.N), std::move(e)});
  std::sort(ks.begin(), ks.end(), [](const Keyed& a, const Keyed& b) {
    // Folders first, then by lower-cased name, with the exact name as a tie-break so that equal
    // keys still sort in a fixed order.
    if (a.e.D != b.e.D) return a.e.D;
    if (a.key != b.key) return a.key < b.key;
    return a.e.N < b.e.N;
  });
  for (size_t i = 0; i < ks.size(); ++i) entries[i] = std::move(ks[i].e);
}

base::Result<FileListing> listReading(folderReading& r, std::string path, std::string parent) {
  FileListing out{.path = std::move(path), .parent = std::move(parent)};
  while (true) {
    auto next = r.Next();
    // A read failure after some entries keeps them and marks the listing cut with the failure's
    // code. A failure before any entry fails the whole listing.
    if (!next) {
      if (out.entries.empty()) return base::Fail(next.error());
      out.cut = true;
      out.cutCode = fileErrCode(next.error());
      break;
    }
    if (!*next) break;
    // At kMaxListEntries reading stops, and the listing is marked cut with no code.
    if (out.entries.size() >= kMaxListEntries) {
      out.cut = true;
      break;
    }
    // Entries the reading cannot describe are skipped without ending the listing.
    if (auto e = r.Entry(**next)) out.entries.push_back(std::move(*e));
  }
  sortFileEntries(out.entries);
  return out;
}

// The extension starts at the last dot of the last path element. Examples: "a.tar.gz" with 2 gives
// "a.tar (2).gz", "d.x\f" gives "d.x\f (2)", and ".rc" with 1 gives " (1).rc".
std::string numberedName(std::string_view name, int i) {
  if (i == 0) return std::string(name);
  size_t dot = std::string_view::npos;
  for (size_t j = name.size(); j-- > 0;) {
    if (name[j] == '\\' || name[j] == '/') break;
    if (name[j] == '.') {
      dot = j;
      break;
    }
  }
  const std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  std::string out(base);
  out += " (";
  out += std::to_string(i);
  out += ')';
  out += ext;
  return out;
}

}  // namespace agent
