// The trial of a new program over the marker file, the rollback, and the program swap.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/smallfile.h"
#include "internal/host/winhost/data/atomic.h"
#include "internal/host/winhost/install/installdir.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/update/selfupdate.h"
#include "internal/protocol/json.h"

namespace winhost {

namespace {

// The program's name without ".exe" and the extension it had ("" when none).
std::pair<std::string, std::string> splitExe(const std::string& target) {
  constexpr std::string_view ext = ".exe";
  if (target.size() > ext.size() && target.ends_with(ext)) return {target.substr(0, target.size() - ext.size()), ".exe"};
  return {target, ""};
}

std::string withSuffix(const std::string& target, std::string_view suffix) {
  auto [base, ext] = splitExe(target);
  return base + std::string(suffix) + ext;
}

// Removes a file; a file that is not there counts as removed. Gives whether the call failed otherwise.
base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(fmt::format("remove {}: {}", path, std::strerror(errno)));
  }
  return {};
}

base::Status renameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(fmt::format("rename {} {}: {}", from, to, std::strerror(errno)));
  }
  return {};
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

const base::Error ErrCut = base::Error::Sentinel("onderbroken");

// The test's stop after a step (none in the service).
bool cut(const afterStepFunc& afterStep) { return afterStep && !afterStep(); }

// Makes sure the previous program is there to go back to, and puts on disk, written through, what the
// next start needs to finish a rollback before its first step: the marker with a count beyond the
// trial's. Whichever program a power cut then leaves at the program's name, its start finishes the
// rollback (the failed version) or writes the skip file (the previous one), and the failed version
// counts as skipped meanwhile.
base::Status markRollback(const rollbackPaths& p, const pendingUpdate& rec) {
  if (::access(p.previousExe().c_str(), F_OK) != 0) {
    return base::Fail(base::Wrap(base::Error(std::strerror(errno)), "vorige versie niet gevonden"));
  }
  pendingUpdate rolling = rec;
  rolling.Starts = std::max<int64_t>(rec.Starts, kTrialStarts + 1);
  if (auto st = writeAtomic(p.marker(), protocol::ToJSON(rolling)); !st) {
    return base::Fail(base::Wrap(st.error(), "markering"));
  }
  if (cut(p.afterStep)) return base::Fail(ErrCut);
  return {};
}

// Puts the previous program back under the program's name; the failed one is kept beside it. The
// program's name never goes missing: the failed program gets its second name first, and the
// previous one then takes the program's name in one step.
base::Status swapBack(const rollbackPaths& p) {
  if (auto st = removeFile(p.failedExe()); !st) return st;
  if (cut(p.afterStep)) return base::Fail(ErrCut);
  if (auto st = linkWriteThrough(p.target, p.failedExe()); !st) {
    return base::Fail(base::Wrap(st.error(), "nieuwe versie opzij zetten"));
  }
  if (cut(p.afterStep)) return base::Fail(ErrCut);
  if (auto st = moveWriteThrough(p.previousExe(), p.target); !st) {
    // The failed program back under the program's name, should the move have got that far; when it
    // did not, both names are the same file and only the second one goes.
    if (auto back = renameFile(p.failedExe(), p.target); !back) {
      return base::Fail(fmt::format("terugzetten: {}; en de nieuwe versie terugzetten: {}", st.error().Text(),
                                    back.error().Text()));
    }
    ::unlink(p.failedExe().c_str());
    return base::Fail(base::Wrap(st.error(), "terugzetten"));
  }
  if (cut(p.afterStep)) return base::Fail(ErrCut);
  return {};
}

}  // namespace

std::string startLine(const startResult& r, const std::string& running) {
  if (!r.record) return "";
  const pendingUpdate& rec = *r.record;
  switch (r.kind) {
    case startKind::trial:
      return fmt::format("nieuwe versie {} (was {}), start {} van {}; bevestigd na {} zonder herstart", rec.To,
                         rec.From, rec.Starts, kTrialStarts, base::FormatDuration(kTrialTime));
    case startKind::rolledBack:
      return fmt::format("versie {} haalde de proeftijd niet in {} starts; teruggezet naar {}. De service herstart met "
                         "die versie.",
                         rec.To, kTrialStarts, rec.From);
    case startKind::previous:
      // A count beyond the trial's is written only by a rollback, before its first step.
      if (rec.Starts > kTrialStarts) {
        return fmt::format("versie {} draait weer na het terugdraaien van {}; {} wordt overgeslagen", running, rec.To,
                           rec.To);
      }
      return fmt::format("update naar {} niet afgemaakt; {} draait nog en de update wordt opnieuw geprobeerd", rec.To,
                         running);
    case startKind::none:
      break;
  }
  return "";
}

std::string rollbackPaths::previousExe() const { return withSuffix(target, ".oud"); }
std::string rollbackPaths::failedExe() const { return withSuffix(target, ".mislukt"); }
std::string rollbackPaths::marker() const { return dir + "/update-bezig.json"; }
std::string rollbackPaths::skipFile() const { return dir + "/update-overslaan"; }

rollbackPaths defaultRollbackPaths() { return {LogDir(), installedExe()}; }

std::string updateDir() { return LogDir() + "/update"; }

base::Status rollbackPaths::markPending(const std::string& from, const std::string& to, base::Time at) const {
  pendingUpdate rec{from, to, 0, at.RFC3339()};
  return writeAtomic(marker(), protocol::ToJSON(rec));
}

void rollbackPaths::clearPending() const { ::unlink(marker().c_str()); }

base::Result<std::optional<pendingUpdate>> rollbackPaths::loadPending() const {
  auto data = base::ReadSmallFile(marker(), kMaxMarkerSize);
  if (!data) {
    if (base::Is(data.error(), base::ErrNoFile)) return std::optional<pendingUpdate>();
    return base::Fail(data.error());
  }
  if (data->size() > kMaxMarkerSize) return base::Fail("markering te groot");
  pendingUpdate rec;
  if (auto st = protocol::DecodeStrict(*data, rec, {"van", "naar", "starts", "op"}); !st) {
    return base::Fail(base::Wrap(st.error(), "markering onleesbaar"));
  }
  return std::optional(rec);
}

startResult rollbackPaths::atStart(const std::string& running) const {
  auto loaded = loadPending();
  if (!loaded) {
    clearPending();
    return {startKind::none, std::nullopt, loaded.error()};
  }
  if (!*loaded) return {};
  pendingUpdate rec = **loaded;
  if (rec.To == running) {
    rec.Starts++;
    if (rec.Starts > kTrialStarts) {
      if (auto st = markRollback(*this, rec); !st) {
        return {startKind::trial, rec, base::Wrap(st.error(), "terugdraaien mislukt")};
      }
      if (auto st = swapBack(*this); !st) {
        // The count goes back to what it was, so that the next start tries again.
        (void)writeAtomic(marker(), protocol::ToJSON(**loaded));
        return {startKind::trial, rec, base::Wrap(st.error(), "terugdraaien mislukt")};
      }
      // The previous program is back. Should the skip file not be written, the marker keeps the
      // raised count, so that the previous program's next start writes it and until then the
      // failed version counts as skipped all the same.
      if (auto st = writeAtomic(skipFile(), rec.To); !st) {
        return {startKind::rolledBack, rec,
                base::Wrap(st.error(), fmt::format("versie {} niet als overgeslagen vastgelegd", rec.To))};
      }
      return {startKind::rolledBack, rec, std::nullopt};
    }
    if (auto st = writeAtomic(marker(), protocol::ToJSON(rec)); !st) return {startKind::trial, rec, st.error()};
    return {startKind::trial, rec, std::nullopt};
  }
  if (rec.From == running) {
    if (rec.Starts > kTrialStarts) {
      // A rollback whose skip file was not written then (it failed, or the power went before it):
      // written now, before the marker goes.
      if (auto st = writeAtomic(skipFile(), rec.To); !st) {
        return {startKind::previous, rec,
                base::Wrap(st.error(), fmt::format("versie {} niet als overgeslagen vastgelegd", rec.To))};
      }
    }
    clearPending();
    return {startKind::previous, rec, std::nullopt};
  }
  clearPending();
  return {startKind::none, rec, std::nullopt};
}

base::Status rollbackPaths::rollback(const pendingUpdate& rec) const {
  if (auto st = markRollback(*this, rec); !st) return st;
  if (auto st = swapBack(*this); !st) return st;
  return writeAtomic(skipFile(), rec.To);
}

base::Result<bool> rollbackPaths::confirm(const std::string& running) const {
  auto loaded = loadPending();
  if (!loaded) return base::Fail(loaded.error());
  if (!*loaded || (*loaded)->To != running) return false;
  clearPending();
  ::unlink(previousExe().c_str());
  ::unlink(failedExe().c_str());
  return true;
}

bool rollbackPaths::skipped(const std::string& version) const {
  auto data = base::ReadSmallFile(skipFile(), 64);
  if (data && data->size() <= 64 && trimSpace(*data) == version) return true;
  // A rollback whose skip file could not be written keeps the failed version in the marker.
  auto rec = loadPending();
  return rec && *rec && (*rec)->To == version && (*rec)->Starts > kTrialStarts;
}

base::Status installUpdate(const std::string& download, const std::string& target, const moveFunc& move,
                           const afterStepFunc& afterStep) {
  // The program's name never goes missing, so that a power cut at any point leaves a program that
  // starts: the running program gets its backup name as a second name first, and the new program then
  // takes the program's name in one step.
  const std::string next = target + ".nieuw";
  const std::string previous = rollbackPaths{"", target}.previousExe();
  if (auto st = copySynced(download, next); !st) {
    ::unlink(next.c_str());
    return base::Fail(base::Wrap(st.error(), "kopiëren"));
  }
  if (cut(afterStep)) return base::Fail(ErrCut);
  if (auto st = removeFile(previous); !st) {
    ::unlink(next.c_str());
    return base::Fail(base::Wrap(st.error(), "vorige versie opruimen"));
  }
  if (cut(afterStep)) return base::Fail(ErrCut);
  if (auto st = linkWriteThrough(target, previous); !st) {
    ::unlink(next.c_str());
    return base::Fail(base::Wrap(st.error(), "huidige versie opzij zetten"));
  }
  if (cut(afterStep)) return base::Fail(ErrCut);
  if (auto st = move ? move(next, target) : moveWriteThrough(next, target); !st) {
    // The running program back under the program's name, should the move have got that far; when it
    // did not, both names are the same file and only the backup name goes.
    if (auto back = renameFile(previous, target); !back) {
      return base::Fail(fmt::format("installeren: {}; terugzetten mislukt: {}", st.error().Text(), back.error().Text()));
    }
    ::unlink(previous.c_str());
    ::unlink(next.c_str());
    return base::Fail(base::Wrap(st.error(), "installeren"));
  }
  if (cut(afterStep)) return base::Fail(ErrCut);
  return {};
}

void cleanupOldExe(const rollbackPaths& paths, Log* log) {
  auto rec = paths.loadPending();
  if (rec && *rec) return;
  if (::unlink(paths.previousExe().c_str()) == 0 && log) log->Print("vorige versie na een update opgeruimd");
}

void cleanupOldExe(Log* log) { cleanupOldExe(defaultRollbackPaths(), log); }

}  // namespace winhost
