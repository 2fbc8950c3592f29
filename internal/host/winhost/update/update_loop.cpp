// The update task: looks for a signed update now and then, never during a session, and swaps the
// installed program for it.
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/base/build_settings.h"
#include "internal/base/format.h"
#include "internal/host/winhost/logs/eventlog.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/service/network.h"
#include "internal/host/winhost/update/selfupdate.h"
#include "internal/trust/bundle.h"
#include "internal/trust/reject.h"
#include "internal/update/update.h"

namespace winhost {

namespace {

// Gives an empty string when the link cannot be read, so the path check in updateLoop then turns
// updates off.
std::string selfExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Compares lexically normalised paths byte by byte with letter case ignored, and never consults
// the filesystem, so symlinks are not resolved: "/opt/A/../b" and "/OPT/B" both become "/opt/b"
// and match.
bool samePath(const std::string& a, const std::string& b) {
  const std::string x = std::filesystem::path(a).lexically_normal().string();
  const std::string y = std::filesystem::path(b).lexically_normal().string();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i]))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> manifestURL(const std::string& serverURL) {
  auto parsed = boost::urls::parse_uri(serverURL);
  if (!parsed || parsed->host().empty()) return base::Fail("serveradres ongeldig");
  boost::urls::url u(*parsed);
  if (u.scheme_id() == boost::urls::scheme::ws) {
    u.set_scheme_id(boost::urls::scheme::http);
  } else if (u.scheme_id() == boost::urls::scheme::wss) {
    u.set_scheme_id(boost::urls::scheme::https);
  } else {
    return base::Fail("serveradres ongeldig");
  }
  u.set_path("/update/manifest.json");
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

// Returns at once, after one log line, when the manifest URL is invalid or the program is not
// running from the target path; otherwise it runs passes until a stop or a completed swap.
void updateLoop(std::stop_token stop, const std::string& serverURL, const updateEnv& env) {
  auto logLine = [&](const std::string& text) {
    if (env.log) env.log->Print(text);
  };
  auto url = manifestURL(serverURL);
  if (!url) {
    logLine(fmt::format("updates staan uit: {}", url.error().Text()));
    return;
  }
  // Each unset or empty env field falls back to its default here and below.
  const rollbackPaths paths = env.paths.value_or(defaultRollbackPaths());
  const std::string running = env.runningExe.empty() ? selfExe() : env.runningExe;
  if (!samePath(running, paths.target)) {
    logLine(fmt::format("updates staan uit: de Host draait niet vanuit {}", paths.target));
    return;
  }
  const std::string version = env.version.empty() ? std::string(base::build::kVersion) : env.version;
  update::Fetcher fetcher;
  fetcher.Client = env.client;
  fetcher.Product = kProduct;
  fetcher.Current = version;
  fetcher.Dir = env.downloadDir.empty() ? updateDir() : env.downloadDir;
  fetcher.Signer = kPublisher;
  fetcher.VerifySig = update::WithoutAuthenticode;
  // The lambda holds its own copy of paths, so it stays valid for as long as the fetcher keeps it.
  fetcher.Skip = [paths](const std::string& v) { return paths.skipped(v); };
  const base::Clock& clock = *env.clock;
  // With no session callback, a session never counts as running.
  auto inSession = [&] { return env.inSession && env.inSession(); };

  // One look for an update; gives the wait before the next, or nothing after a swap.
  auto pass = [&]() -> std::optional<base::Duration> {
    if (inSession()) return kUpdateSessionWait;
    // A version still on trial is not replaced: the program it replaced is the last confirmed one
    // and must stay as the way back until the trial is over.
    if (auto rec = paths.loadPending(); rec && *rec && (*rec)->To == version) return kUpdateSessionWait;
    // A missing bundle is not logged; the pass just waits the normal interval.
    auto bundle = env.bundle ? env.bundle() : nullptr;
    if (!bundle) return kUpdateInterval;
    // A policy from env wins; otherwise the default policy is built from a minimum serial, taken
    // from env or from loadSerial().
    trust::Policy policy = env.policy ? env.policy() : trust::DefaultPolicy(env.minSerial ? env.minSerial() : loadSerial());
    if (auto fresh = trust::CheckBundleFreshness(policy, *bundle); !fresh) {
      const trust::Reject* r = base::As<trust::Reject>(fresh.error());
      logLine(fmt::format("update overgeslagen: de bundel is niet meer geldig ({})", r ? r->reason : "onbekend"));
      return kUpdateInterval;
    }
    // The stop token goes into the fetch, so a stop can cut a download short; the failure that
    // follows is not logged.
    auto got = fetcher.Fetch(stop, *url, bundle.get());
    if (!got) {
      const base::Error& e = got.error();
      // No update, or none newer than the running version, is the ordinary quiet outcome.
      if (base::Is(e, update::ErrNoUpdate) || base::Is(e, update::ErrNotNewer)) return kUpdateInterval;
      if (base::Is(e, update::ErrVersionSkipped)) {
        logLine(fmt::format("update overgeslagen: {} (die versie is eerder teruggedraaid; een hogere versie wordt "
                            "wel geïnstalleerd)",
                            e.Text()));
      } else if (!stop.stop_requested()) {
        logLine(fmt::format("update geweigerd of niet op te halen: {}", e.Text()));
      }
      return kUpdateInterval;
    }
    const std::string& next = got->manifest.version;
    // A session that began during the download wins: the file is dropped and the check is repeated
    // after the session wait.
    if (inSession()) {
      ::unlink(got->path.c_str());
      return kUpdateSessionWait;
    }
    // The pending record is written before the swap, so the new version already finds itself on
    // trial; it is cleared again if the swap fails.
    if (auto st = paths.markPending(version, next, clock.Now()); !st) {
      logLine(fmt::format("update {} niet geïnstalleerd: markering: {}", next, st.error().Text()));
      ::unlink(got->path.c_str());
      return kUpdateInterval;
    }
    if (auto st = installUpdate(got->path, paths.target); !st) {
      paths.clearPending();
      logLine(fmt::format("update {} niet geïnstalleerd: {}", next, st.error().Text()));
      ::unlink(got->path.c_str());
      return kUpdateInterval;
    }
    ::unlink(got->path.c_str());
    logLine(fmt::format("update {} geïnstalleerd (was {}); de service herstart, proeftijd {}", next, version,
                        base::FormatDuration(kTrialTime)));
    if (env.ev) env.ev->updated(version, next);
    if (env.restart) env.restart();
    // The empty result ends the loop below without another sleep.
    return std::nullopt;
  };

  base::Duration wait = kUpdateFirstWait;
  for (;;) {
    // Sleep returning false means a stop came, and the loop ends without a pass.
    if (!clock.Sleep(wait, stop)) return;
    auto next = pass();
    if (!next) return;
    wait = *next;
  }
}

}  // namespace winhost
