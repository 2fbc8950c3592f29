/*
 * Builds the service's single hostcore platform with fixed capabilities, a restart handler, a file
 * system of the console user and an inventory collected in this process. The console user is
 * looked up afresh on each call, by session and then by that session's user. When an uploads
 * folder is given, a detached thread prepares and cleans the journal so a slow file system cannot
 * hold up the start.
 */
#include "internal/host/winhost/service/hostplatform.h"

#include <ctime>
#include <system_error>
#include <thread>

#include "internal/agent/channels/term.h"
#include "internal/agent/channels/upload_journal.h"
#include "internal/agent/winplat/inventory.h"
#include "internal/host/winhost/service/safeboot.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/system/console.h"
#include "internal/host/winhost/system/folders.h"

namespace winhost {

base::Result<protocol::Inventory> hostPlatform::Inventory(std::stop_token st) { return Platform->Inventory(st); }

std::optional<base::Duration> procTime() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::nullopt;
  // Seconds and nanoseconds are added, e.g. 1 s and 500000000 ns give 1.5 s.
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

base::Result<agent::ConsoleUser> consoleUserToken() {
  const uint32_t session = activeConsoleSession();
  // Without a console session this fixed text is the error; otherwise the session lookup's own
  // error passes through.
  if (session == kNoConsoleSession) return base::Fail("geen actieve sessie");
  auto u = sessionUser(session);
  if (!u) return std::unexpected(u.error());
  return agent::ConsoleUser{.uid = u->uid, .gid = u->gid, .home = u->home};
}

std::string consoleUserName() {
  const uint32_t session = activeConsoleSession();
  if (session == kNoConsoleSession) return {};
  auto u = sessionUser(session);
  return u ? u->name : std::string{};
}

std::shared_ptr<agent::FileSystem> userFiles(std::shared_ptr<const agent::uploadJournal> journal) {
  // The token function is passed rather than its result, so every file operation finds the user
  // logged on at that moment.
  return std::make_shared<agent::UserFiles>(consoleUserToken, std::move(journal));
}

std::string uploadsDir() { return LogDir() + "/uploads-bezig"; }

std::shared_ptr<hostPlatform> newHostPlatform(const hostPlatformOptions& opt) {
  hostcore::PlatformConfig cfg;
  cfg.ProcTime = procTime;
  cfg.SAS = true;
  cfg.Clip = true;
  std::shared_ptr<agent::uploadJournal> journal;
  if (!opt.uploads.empty()) {
    journal = std::make_shared<agent::uploadJournal>(opt.uploads);
    // The users' folders may be on a file system that does not answer: the service does not wait.
    try {
      // The lambda's copy of journal keeps it alive after this function returns; if the folder
      // cannot be made, clean is skipped.
      std::thread([journal, lg = opt.log] {
        if (auto st = createPrivateDir(journal->dir()); !st) {
          if (lg) lg->Printf("uploads: {}", st.error().Text());
          return;
        }
        journal->clean();
      }).detach();
    } catch (const std::system_error&) {
      // Cleaned at a later start.
    }
  }
  // journal is null when no uploads folder was given.
  cfg.Files = [journal] { return userFiles(journal); };
  cfg.Chat = true;
  cfg.Term = agent::LocalTerm();
  cfg.Draw = true;
  cfg.Block = true;
  // Privacy needs Block as well as the machine's support.
  cfg.Privacy = cfg.Block && opt.privacySupported;
  cfg.AllMonitors = true;
  cfg.RestartModes = {"normal", "safe"};
  cfg.Restart = systemRestartHandler(opt.log);
  // The agent finds the inventory on the relay, which it is given as its platform.
  cfg.Inventory = [](std::stop_token st) {
    // Static, so the source is built on the first inventory request and shared by every later one.
    static const std::shared_ptr<winplat::invSource> src = winplat::SystemInventory("/", consoleUserName);
    return winplat::Inventory(st, src);
  };
  return std::make_shared<hostPlatform>(std::make_shared<hostcore::Platform>(std::move(cfg)));
}

}  // namespace winhost
