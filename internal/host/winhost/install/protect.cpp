/*
 * Compares paths lexically and rebuilds the data folder. sameFile normalises both paths with
 * Cleaned and folds ASCII case with Folded. recreateDataDir moves the old folder aside under a
 * name stamped by NowNanos, creates the new one with createSecureDir and copies the kCarryOver
 * files across with copyRegular. It then removes the aside folder, writing carry-over and clean-up
 * problems to out instead of failing.
 */
#include "internal/host/winhost/install/protect.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace winhost {

namespace {

// Lower-case ASCII letters; other bytes stay as they are.
std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lexical only, with no file system access: "/opt//a/./b/" becomes "/opt/a/b", and the loop keeps
// a lone "/".
std::string Cleaned(std::string_view p) {
  std::string s = std::filesystem::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

int64_t NowNanos() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Realtime nanoseconds give the aside name a suffix tied to the moment of the rebuild.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

bool sameFile(std::string_view a, std::string_view b) { return Folded(Cleaned(a)) == Folded(Cleaned(b)); }

base::Status recreateDataDir(const std::string& path, std::string_view sddl, agent::Writer& out) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link at path counts as existing and is renamed
  // itself.
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  const std::string aside = fmt::format("{}.oud-{}", path, NowNanos());
  if (existed && std::rename(path.c_str(), aside.c_str()) != 0) {
    const base::Error inner(std::error_code(errno, std::generic_category()).message());
    return std::unexpected(base::WrapText(
        inner, fmt::format("de bestaande map {} kan niet opzij (houdt een ander programma hem open?): {}", path,
                           inner.Text())));
  }
  if (auto st = createSecureDir(path, sddl); !st) {
    return std::unexpected(base::WrapText(st.error(), fmt::format("nieuwe map {}: {}", path, st.error().Text())));
  }
  if (!existed) return {};
  // When the old folder was a link, nothing is read through it.
  if (!isReparse(aside)) {
    for (const auto& f : kCarryOver) {
      auto st = copyRegular(aside + "/" + f.name, path + "/" + f.name, f.cap);
      // A file the old folder lacked is skipped without a warning.
      if (!st && !isMissing(st.error())) {
        out.Write(fmt::format("Let op: {} niet overgenomen: {}\n", f.name, st.error().Text()));
      }
    }
  }
  // Removes a link itself, never what it points to.
  std::filesystem::remove_all(aside, ec);
  if (ec) out.Write(fmt::format("Let op: oude map {} niet helemaal opgeruimd: {}\n", aside, ec.message()));
  return {};
}

}  // namespace winhost
