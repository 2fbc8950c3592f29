/*
 * Turns an upload record into fixed text and back. The text has a head line, the user's ids, five
 * numbers marking the upload's file, then the folder, the name and the hidden name, each ending in
 * a newline. Decoding refuses any other shape and any value the protocol checks reject.
 */
#include "internal/agent/channels/upload_journal.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "internal/protocol/checks.h"

namespace agent {

namespace {

constexpr std::string_view kRecordHead = "brindlemark-upload 1";

template <class T>
bool number(std::string_view s, T& out) {
  if (s.empty()) return false;
  // Only a whole field counts: from_chars must use every byte without overflowing T, so "12x" or
  // an empty field fails.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Keeps empty pieces: "a\n" gives "a" and "", which is how the decoder sees the final newline.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t cut = s.find(sep);
    out.push_back(s.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    s.remove_prefix(cut + 1);
  }
}

}  // namespace

std::string encodeUploadRecord(const uploadRecord& r) {
  const uploadTrace& t = r.trace;
  return fmt::format("{}\n{} {}\n{} {} {} {} {}\n{}\n{}\n{}\n", kRecordHead, r.uid, r.gid, t.dev, t.ino, t.ctimeSec,
                     t.ctimeNsec, t.tmpIno, t.folder, t.name, t.tmp);
}

std::optional<uploadRecord> decodeUploadRecord(std::string_view text) {
  auto lines = split(text, '\n');
  // Six lines and the empty rest after the last line end: a record cut short by a kill is no record.
  if (lines.size() != 7 || lines[0] != kRecordHead || !lines[6].empty()) return std::nullopt;
  uploadRecord r;
  uploadTrace& t = r.trace;
  auto ids = split(lines[1], ' ');
  auto marks = split(lines[2], ' ');
  if (ids.size() != 2 || !number(ids[0], r.uid) || !number(ids[1], r.gid)) return std::nullopt;
  if (marks.size() != 5 || !number(marks[0], t.dev) || !number(marks[1], t.ino) || !number(marks[2], t.ctimeSec) ||
      !number(marks[3], t.ctimeNsec) || !number(marks[4], t.tmpIno)) {
    return std::nullopt;
  }
  t.folder = lines[3];
  t.name = lines[4];
  t.tmp = lines[5];
  // Besides the protocol's checks, the folder must be absolute, the hidden name must start with
  // the service's prefix, and the inode must not be zero.
  if (!t.folder.starts_with('/') || !protocol::ValidFilePathText(t.folder) || !protocol::ValidFileName(t.name) ||
      !protocol::ValidFileName(t.tmp) || !t.tmp.starts_with(".brindlemark-") || t.ino == 0) {
    return std::nullopt;
  }
  return r;
}

}  // namespace agent
