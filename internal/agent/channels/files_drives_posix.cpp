// The drive table: letters for folders in place of the system's drives.
#include <cerrno>
#include <map>
#include <mutex>

#include "internal/agent/channels/files.h"
#include "internal/agent/channels/files_drives.h"

namespace agent {

namespace {

// Each letter maps to the folder that stands in for that drive and the type that presentDrives
// reports for it.
struct driveEntry {
  std::string folder;
  DriveType type;
};

// Every access holds mu. The map starts with C: on the root folder, and std::map keeps its keys
// sorted, so presentDrives lists letters A to Z.
struct driveTable {
  std::mutex mu;
  std::map<char, driveEntry> drives{{'C', {"/", DriveType::Fixed}}};
};

// A function-local static, so the table is built on first use and shared by every caller.
driveTable& table() {
  static driveTable t;
  return t;
}

// ASCII only: any other byte passes through unchanged, so it can only match a key stored under
// that same byte.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void setDrive(char letter, std::string folder, DriveType type) {
  auto& t = table();
  std::lock_guard g(t.mu);
  // Upper-cased so that 'd' and 'D' name one entry, the same way systemPath looks letters up.
  letter = upper(letter);
  if (folder.empty()) {
    t.drives.erase(letter);
  } else {
    t.drives[letter] = {std::move(folder), type};
  }
}

std::vector<Drive> presentDrives() {
  auto& t = table();
  std::lock_guard g(t.mu);
  std::vector<Drive> out;
  for (const auto& [letter, d] : t.drives) out.push_back({letter, d.type});
  return out;
}

// Expects checkLocalPath's output, so only the letter is read and the third character starts the
// rest. Example: with D: on /srv/d, "d:\a\b" gives "/srv/d/a/b" and "D:\" gives "/srv/d".
base::Result<std::string> systemPath(std::string_view clean) {
  if (clean.size() < 3) return base::Fail(fileSysError(ENOENT, "station"));
  std::string folder;
  {
    auto& t = table();
    std::lock_guard g(t.mu);
    auto it = t.drives.find(upper(clean[0]));
    if (it == t.drives.end()) return base::Fail(fileSysError(ENOENT, "station"));
    // The folder is copied out so that the path is built after the lock is released.
    folder = it->second.folder;
  }
  std::string out = folder;
  std::string_view rest = clean.substr(3);
  if (!rest.empty()) {
    // Skips the separator when the folder already ends in one, as the root "/" does, so no slash
    // is doubled.
    if (out.back() != '/') out += '/';
    for (char c : rest) out += c == '\\' ? '/' : c;
  }
  return out;
}

// Picks the longest folder that holds sys, so a letter mapped inside another letter's folder wins.
// The boundary check keeps a folder /srv/d from matching /srv/data.
std::string driveLetterPath(std::string_view sys) {
  std::string best;
  char letter = 0;
  {
    auto& t = table();
    std::lock_guard g(t.mu);
    for (const auto& [l, d] : t.drives) {
      const std::string& f = d.folder;
      const bool inside = f == "/" ? sys.starts_with('/')
                                   : sys.starts_with(f) && (sys.size() == f.size() || sys[f.size()] == '/');
      if (inside && f.size() > best.size()) {
        best = f;
        letter = l;
      }
    }
  }
  if (!letter) return {};
  std::string out{letter, ':', '\\'};
  // Only the root's single slash is skipped. With D: on /srv/d, "/srv/d/x/" leaves "/x/", which
  // becomes "D:\x" once the leading and trailing separators go; "/srv/d" alone gives "D:\".
  std::string_view rest = sys.substr(best == "/" ? 1 : best.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  for (char c : rest) out += c == '/' ? '\\' : c;
  while (out.size() > 3 && out.back() == '\\') out.pop_back();
  return out;
}

}  // namespace agent
