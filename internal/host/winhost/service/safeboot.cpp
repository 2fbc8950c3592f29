/*
 * Prepares a restart into safe mode with networking and reverses it afterwards. prepare registers
 * the service for safe boot, copies the current boot entry, records the copy's identifier in a
 * state file, makes the copy the next boot and pauses BitLocker for one restart. If a step fails,
 * it rolls back what it has already done. undo, cleanup and cleanupNow read the state file back to
 * remove the entry, the registration and the file. systemSafeBoot connects the function fields to
 * the real registry, tools and environment, and restartHandler runs prepare before the shutdown
 * and reverses it if the shutdown fails.
 */
#include "internal/host/winhost/service/safeboot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/agent/session/shutdown.h"
#include "internal/base/smallfile.h"
#include "internal/host/winhost/data/atomic.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/host/winhost/system/reg.h"

namespace winhost {

namespace {

// Group 1 captures a braced identifier of 8-4-4-4-12 hex digits. The pattern is built once, as a
// function-local static, and shared by both helpers below.
const RE2& bootEntryPattern() {
  static const RE2 re(
      "(\\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\})");
  return re;
}

// An empty or all-blank input gives an empty view. Otherwise the slice runs from the first to the
// last non-blank, so "  Toegang geweigerd.\n" becomes "Toegang geweigerd.".
std::string_view trimBlanks(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// The state file, when it can be read (at most 64 KiB; it is the service's own small file).
std::optional<std::string> readState(const std::string& path) {
  // A missing, unreadable or oversized file gives nullopt, which every caller treats as having no
  // recorded boot entry.
  auto data = base::ReadSmallFile(path, 65536);
  if (!data || data->size() > 65536) return std::nullopt;
  return *data;
}

// Only a letter followed by a colon passes, such as "D:" or "e:". Inputs like "D:\\", "D" and "1:"
// fail, so prepare falls back to "C:" and undo skips re-enabling protection.
bool isDrive(std::string_view d) {
  return d.size() == 2 && d[1] == ':' && ((d[0] >= 'A' && d[0] <= 'Z') || (d[0] >= 'a' && d[0] <= 'z'));
}

}  // namespace

std::string findBootEntryID(std::string_view text) {
  std::string id;
  // PartialMatch takes the first match anywhere in the text, so when the output holds two
  // identifiers the earlier one wins.
  if (RE2::PartialMatch(text, bootEntryPattern(), &id)) return id;
  return "";
}

// The length 38 is two braces, 32 hex digits and four hyphens. FullMatch also rejects any
// surrounding text, so a trailing blank or a leading character fails.
bool isBootEntryID(std::string_view text) { return text.size() == 38 && RE2::FullMatch(text, bootEntryPattern()); }

base::Result<std::string> safeBoot::bcd(const std::vector<std::string>& args) const {
  ToolRun r = run("bcdedit.exe", args);
  // On success only the tool's output is returned. On failure the original error is kept wrapped,
  // and the text names the first argument, e.g. "bcdedit /copy: exit status 1: Toegang
  // geweigerd.".
  if (r.status) return r.output;
  return base::Fail(base::WrapText(r.status.error(),
                                   fmt::format("bcdedit {}: {}: {}", args.empty() ? "" : args[0],
                                               r.status.error().Text(), trimBlanks(r.output))));
}

base::Status safeBoot::writeState(const safeBootState& s) const {
  // Through a temporary file and a rename, so a torn write never leaves half a state file that the
  // next clean-up could not read.
  return writeAtomic(statePath, protocol::ToJSON(s));
}

base::Status safeBoot::prepare() const {
  // The registration is made first, so every later failure can roll it back with delReg.
  if (auto st = setReg(); !st) return std::unexpected(base::Wrap(st.error(), "registratie in SafeBoot"));
  auto copy = bcd({"/copy", "{current}", "/d", "Brindlemark veilige modus"});
  if (!copy) {
    (void)delReg();
    return std::unexpected(copy.error());
  }
  const std::string id = findBootEntryID(*copy);
  // With no identifier the copy cannot be deleted, so only the registration is removed.
  if (id.empty()) {
    (void)delReg();
    return base::Fail("bcdedit gaf geen id voor de kopie");
  }
  // paused starts empty, so it is left out of the JSON until BitLocker is actually paused.
  safeBootState state{.guid = id, .at = clock->Now().RFC3339(), .paused = ""};
  // The state is written before the copy is changed, so a later clean-up can always find it. If
  // the write fails, the copy and the registration are removed.
  if (auto st = writeState(state); !st) {
    (void)bcd({"/delete", id});
    (void)delReg();
    return st;
  }
  // These steps remove the copy from the boot menu, set it to safe boot with networking and make
  // it the next boot. A failure at any step runs undo, which also resets the next boot to
  // {current}.
  const std::vector<std::vector<std::string>> steps = {
      {"/displayorder", id, "/remove"}, {"/set", id, "safeboot", "network"}, {"/bootsequence", id}};
  for (const auto& args : steps) {
    if (auto r = bcd(args); !r) {
      undo(id);
      return std::unexpected(r.error());
    }
  }
  std::string drive = systemDrive ? systemDrive() : "";
  if (!isDrive(drive)) drive = "C:";
  ToolRun bl = run("manage-bde.exe", {"-protectors", "-disable", drive, "-RebootCount", "1"});
  // A failed manage-bde run, for example on a machine without BitLocker, is not an error and
  // leaves paused empty. The result of the second write is ignored, so if it fails, undo will not
  // re-enable protection.
  if (bl.status) {
    if (log) log(fmt::format("BitLocker op {} gepauzeerd voor één herstart (veilige modus)", drive));
    state.paused = drive;
    (void)writeState(state);
  }
  return {};
}

// Protection is re-enabled only for a drive recorded in the state. Every step after that runs
// whether or not the earlier ones succeeded.
void safeBoot::undo(std::string_view id) const {
  if (auto data = readState(statePath)) {
    safeBootState s;
    if (protocol::DecodeLenient(*data, s) && isDrive(s.paused)) {
      (void)run("manage-bde.exe", {"-protectors", "-enable", s.paused});
    }
  }
  (void)bcd({"/bootsequence", "{current}"});
  (void)bcd({"/delete", std::string(id)});
  ::unlink(statePath.c_str());
  (void)delReg();
}

// Does nothing without a state file. While the machine runs in safe mode, everything is kept,
// because the registration and the boot entry are left for the next normal start.
void safeBoot::cleanup() const {
  auto data = readState(statePath);
  if (!data) return;
  if (inSafeMode()) {
    if (log) log("gestart in veilige modus met netwerk (B117); opruimen bij de volgende gewone start");
    return;
  }
  safeBootState s;
  // A state that fails to decode, or whose guid is not exact, never reaches bcdedit, but the
  // registration and the file are still removed.
  if (protocol::DecodeLenient(*data, s) && isBootEntryID(s.guid)) {
    if (auto r = bcd({"/delete", s.guid}); !r && log) {
      log(fmt::format("opstartregel voor veilige modus niet weg te halen: {}", r.error().Text()));
    }
  }
  if (auto st = delReg(); !st && log) {
    log(fmt::format("registratie in SafeBoot niet weg te halen: {}", st.error().Text()));
  }
  ::unlink(statePath.c_str());
  // This line is logged even when one of the removals above failed and was logged.
  if (log) log("veilige modus opgeruimd (opstartregel en registratie)");
}

// This is the immediate reversal after a refused shutdown. With no state file, only the
// registration is removed.
void safeBoot::cleanupNow() const {
  auto data = readState(statePath);
  if (!data) {
    (void)delReg();
    return;
  }
  safeBootState s;
  // Only an exact identifier reaches the boot configuration tool, as in the start-up clean-up.
  if (protocol::DecodeLenient(*data, s) && isBootEntryID(s.guid)) {
    undo(s.guid);
    return;
  }
  ::unlink(statePath.c_str());
  (void)delReg();
}

safeBoot systemSafeBoot(Log* log) {
  safeBoot sb;
  sb.run = [](std::string_view tool, const std::vector<std::string>& args) {
    // Each tool is resolved through system32(), so the path comes from that lookup rather than
    // from the caller.
    return runTool(system32(tool), args);
  };
  sb.setReg = [] {
    // The key is created first, then its default value is set to the string "Service".
    if (auto st = reg::CreateKey(reg::kLocalMachine, kSafeBootServiceKey); !st) return st;
    return reg::SetValue(reg::kLocalMachine, kSafeBootServiceKey, "",
                         reg::Value{.type = reg::Type::String, .num = 0, .str = "Service"});
  };
  sb.delReg = []() -> base::Status {
    auto st = reg::DeleteKey(reg::kLocalMachine, kSafeBootServiceKey);
    // A key that is already gone counts as success, so repeated clean-ups do not report errors.
    if (!st && base::Is(st.error(), reg::ErrNotFound)) return {};
    return st;
  };
  sb.inSafeMode = [] {
    auto v = reg::GetValue(reg::kLocalMachine, kSafeBootOptionKey, "OptionValue");
    // Any OptionValue that is not a string counts as safe mode. A missing key or value means a
    // normal start.
    return v && v->type != reg::Type::String;
  };
  sb.statePath = LogDir() + "/" + kSafeBootStateFile;
  if (log != nullptr) sb.log = [log](std::string_view line) { log->Print(line); };
  sb.systemDrive = [] {
    const char* v = std::getenv("SystemDrive");
    return std::string(v != nullptr ? v : "");
  };
  return sb;
}

base::Status restartHandler::operator()(std::string_view mode) const {
  safeBoot sb = makeSafeBoot();
  // Only "safe" and "normal" are accepted, and the match is case-sensitive ("Safe" is refused).
  // The check happens before anything changes.
  if (mode == "safe") {
    if (auto st = sb.prepare(); !st) return st;
  } else if (mode != "normal") {
    return base::Fail("onbekende soort herstart");
  }
  // The shutdown is requested only if the privilege was granted. Either failure after a safe
  // prepare runs cleanupNow.
  base::Status st = enableShutdownPrivilege();
  if (st) {
    st = shutdown(ShutdownRequest{.message = kRestartMessage,
                                  .delaySeconds = 0,
                                  .forceAppsClosed = false,
                                  .restart = true,
                                  .reason = kRestartReasonPlanned});
  }
  if (!st) {
    if (mode == "safe") sb.cleanupNow();
    return st;
  }
  if (log) log(fmt::format("herstart gestart vanuit de console ({})", mode));
  return {};
}

restartHandler systemRestartHandler(Log* log) {
  restartHandler h;
  h.makeSafeBoot = [log] { return systemSafeBoot(log); };
  h.enableShutdownPrivilege = [] { return agent::EnableShutdownPrivilege(); };
  h.shutdown = [](const ShutdownRequest& r) { return initiateShutdown(r); };
  if (log != nullptr) h.log = [log](std::string_view line) { log->Print(line); };
  return h;
}

}  // namespace winhost
