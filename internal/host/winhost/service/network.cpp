/*
 * Runs the service's network task. It audits the install and data folders, waits for the device
 * key, and then runs the agent over and over. Before each run it reads host.json, the stored
 * bundle serial, the host name and the OS version anew. Between runs it waits with a back-off that
 * doubles after failures. Beside the runs it keeps two threads, the daily pruning of sessies.log
 * and the update loop, and restarts either one before a run if the system refused it a thread.
 * Bundles the agent accepts reach the serial file and a bundleHolder, and the update loop reads
 * the latter.
 */
#include "internal/host/winhost/service/network.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/session/session_log.h"
#include "internal/base/build_settings.h"
#include "internal/base/format.h"
#include "internal/base/smallfile.h"
#include "internal/base/thread.h"
#include "internal/base/utf8.h"
#include "internal/host/winhost/data/atomic.h"
#include "internal/host/winhost/data/config.h"
#include "internal/host/winhost/data/dirsec.h"
#include "internal/host/winhost/install/installdir.h"
#include "internal/host/winhost/logs/eventlog.h"
#include "internal/host/winhost/logs/log.h"
#include "internal/host/winhost/service/hostplatform.h"
#include "internal/host/winhost/system/folders.h"

namespace winhost {

namespace {

std::string serialPath() { return LogDir() + "/" + kBundleSerialFile; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

uint64_t loadSerial() {
  auto data = base::ReadSmallFile(serialPath(), 64);
  if (!data) return 0;
  std::string_view s(*data);
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  // Only a leading digit is let through, so "+42" and "-42" both give 0.
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;  // no sign
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed text must parse and fit in 64 bits, so "42a", "4 2" and 18446744073709551616
  // all give 0.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

void saveSerial(Log& lg, uint64_t serial) {
  // A serial equal to or below the stored one returns here without writing and without a log line.
  if (serial <= loadSerial()) return;
  if (auto st = writeAtomic(serialPath(), std::to_string(serial)); !st) {
    lg.Printf("bundelserial niet bewaard: {}", st.error().Text());
    return;
  }
  lg.Printf("bundel serial {} geaccepteerd en bewaard", serial);
}

void logWriter::Write(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  size_t b = 0;
  // The "<=" handles the piece after the last newline; b = e + 1 then passes the end. For example,
  // "c\r\nd" gives "c" and then "d".
  while (b <= text.size()) {
    size_t e = text.find('\n', b);
    if (e == std::string_view::npos) e = text.size();
    std::string_view piece = text.substr(b, e - b);
    while (!piece.empty() && isBlank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isBlank(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) lg_->Printf("Farreach: {}", piece);
    b = e + 1;
  }
}

std::string cleanHostnameOf(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    // The size is checked before each append, so the rune that crosses 63 bytes is still kept. For
    // example, 62 'p' followed by "é" ends at 64 bytes.
    if (out.size() >= 63) break;
    auto [r, n] = base::DecodeRune(name, i);
    i += n;
    if (r < 0x20 || r == 0x7F) continue;
    base::AppendRune(out, r);
  }
  return out.empty() ? std::string("onbekend") : out;
}

networkSettings::networkSettings() : turnHost(base::build::kTurnHost) {}

agent::Options networkOptions(const networkSettings& set, const runInputs& in, std::shared_ptr<hostPlatform> plat,
                              agent::SessionLog* sessions, std::shared_ptr<agent::Writer> out,
                              std::shared_ptr<base::Signer> key, std::shared_ptr<Log> lg,
                              std::shared_ptr<bundleHolder> bundles) {
  agent::Options o;
  o.ServerURL = in.server;
  o.Policy.roots = set.roots();
  // The larger of the stored serial and the fixed floor wins: stored 0 or 5 gives 9, and stored 12
  // gives 12.
  o.Policy.min_serial = std::max(in.storedSerial, kMinBundleSerial);
  if (plat) {
    o.Platform = plat->Platform;
    o.UI = plat->Platform;
    o.OnActive = [plat](bool on) { plat->setActive(on); };
  }
  o.Log = sessions;
  o.Out = std::move(out);
  o.Host = in.host;
  o.User = "SYSTEM";
  o.OS = in.os;
  o.Build = base::build::kVersion;
  o.DeviceKey = std::move(key);
  // Every accepted bundle goes to the holder, but saveSerial writes only higher serials. Serial 43
  // then 40 leaves 43 in the file and 40 in the holder.
  o.OnBundle = [lg, bundles](const protocol::Bundle& b) {
    saveSerial(*lg, b.serial);
    bundles->store(b);
  };
  o.BundleRefresh = kBundleRefresh;
  o.TURNHosts = {set.turnHost};
  o.SettingEngine = set.settingEngine;
  return o;
}

networkTask::networkTask(std::shared_ptr<hostPlatform> plat, std::shared_ptr<Log> lg, networkSettings set)
    : plat_(std::move(plat)), lg_(std::move(lg)), set_(std::move(set)) {
  checkDir = CheckDir;
  installDir = InstallDir;
  dataDir = LogDir;
  openKey = []() -> base::Result<std::shared_ptr<devkey::Key>> {
    auto k = devkey::OpenExisting(devkey::kKeyName, true);
    if (!k) return std::unexpected(k.error());
    return std::shared_ptr<devkey::Key>(std::move(*k));
  };
  readConfig = winhost::readConfig;
  run = [](std::stop_token st, agent::Options o) { return agent::Run(st, std::move(o)); };
  cleanupOldExe = [](Log* lg) { winhost::cleanupOldExe(lg); };
  updateLoop = winhost::updateLoop;
}

void networkTask::operator()(std::stop_token st) {
  // Nothing goes online, and nothing is updated, while either folder could be changed by others.
  for (const std::string& dir : {installDir(), dataDir()}) {
    if (auto a = checkDir(dir); !a) {
      lg_->Printf("Farreach en updates staan uit: {}", a.error().Text());
      return;
    }
  }

  std::shared_ptr<devkey::Key> key;
  // Only the first failed attempt is logged, and retries come every kKeyRetry. With a key that
  // appears at 150 s, attempts run at 0, 60, 120 and 180 s, and the fourth succeeds.
  for (bool first = true;; first = false) {
    auto k = openKey();
    if (k) {
      key = *k;
      break;
    }
    if (first) lg_->Printf("Farreach wacht: nog geen apparaatsleutel ({}); meld het apparaat aan", k.error().Text());
    if (!clock->Sleep(kKeyRetry, st)) return;
  }

  // Why host.json is not used is told once for each reason, not before every connection.
  std::optional<std::string> told;
  // A reason is logged only when it differs from the last one told. A clean read resets told, so a
  // reason that returns later is logged again. The server returned is used even when there is a
  // problem.
  auto config = [&] {
    configRead c = readConfig();
    std::optional<std::string> why;
    if (c.problem) why = c.problem->Text();
    if (why && why != told) lg_->Printf("host.json niet gebruikt: {}; de ingebouwde server wordt gebruikt", *why);
    told = why;
    return c.server;
  };
  // This read feeds the device line and the update loop, while each run reads the configuration
  // again.
  const std::string server = config();
  lg_->Printf("Farreach: apparaat {}, sleutel in {}, server {}", key->DeviceID(), devkey::ProviderName(key->Provider()),
              server);

  auto out = std::make_shared<logWriter>(lg_);
  auto sessions = agent::openSessionLog(dataDir() + "/sessies.log", out, *clock);
  std::shared_ptr<events> ev = openEvents(lg_.get());
  sessions->SetHook([ev](const agent::LogEntry& e) { ev->write(e); });

  // The daily pruning and the update task. One that the system refuses a thread now is started again
  // before the next connection; the log tells it once until it runs.
  std::jthread prune, updates;
  bool pruneTold = false, updatesTold = false;
  // A thread that is still joinable is left alone. A successful start clears told, so a later
  // refusal is logged again.
  const auto keep = [this](std::jthread& task, std::string_view name, bool& told, auto f) {
    if (task.joinable()) return;
    if (auto t = base::StartThread(std::move(f))) {
      task = std::move(*t);
      told = false;
    } else if (!told) {
      lg_->Printf("Farreach: taak niet te starten ({}): {}; opnieuw voor de volgende verbinding", name,
                  t.error().Text());
      told = true;
    }
  };
  const auto startPrune = [&] {
    // The raw session-log pointer stays valid because prune is joined before sessions is closed.
    keep(prune, "opschonen", pruneTold, [this, s = sessions.get()](std::stop_token pst) {
      // Sleep returns false once pst is stopped, which ends the loop.
      while (clock->Sleep(kSessionLogPrune, pst)) {
        auto p = s->Prune();
        if (p.err) {
          lg_->Printf("sessies.log niet opgeschoond: {}", p.err->Text());
        } else if (p.removed > 0) {
          lg_->Printf("{} regels ouder dan de bewaartermijn uit sessies.log verwijderd", p.removed);
        }
      }
    });
  };
  startPrune();

  cleanupOldExe(lg_.get());
  auto bundles = std::make_shared<bundleHolder>();
  updateEnv uenv;
  uenv.bundle = [bundles] { return bundles->load(); };
  uenv.inSession = [plat = plat_] { return plat && plat->Platform->InSession(); };
  uenv.ev = ev.get();
  uenv.log = lg_.get();
  // Ends the process so that the service manager's recovery starts the new program.
  uenv.restart = [] { std::_Exit(3); };
  const auto startUpdates = [&] {
    // server and uenv are copied into the thread, so it does not depend on this frame's locals
    // changing.
    keep(updates, "updates", updatesTold, [this, server, uenv](std::stop_token ust) { updateLoop(ust, server, uenv); });
  };
  startUpdates();

  base::Duration backoff = kRunBackoffFirst;
  // A Normal end resets the back-off and waits kRunBackoffFirst. Other ends wait the current
  // back-off and then double it up to kRunBackoffMax: 2, 4, 8, 16, 32, 60, 60 s.
  while (!st.stop_requested()) {
    startPrune();
    startUpdates();
    runInputs in{.storedSerial = loadSerial(), .server = config(), .host = cleanHostname(), .os = osVersion()};
    auto res = run(st, networkOptions(set_, in, plat_, sessions.get(), out, key, lg_, bundles));
    // Checked before any log line or sleep, so a shutdown leaves at once.
    if (st.stop_requested()) break;
    if (res.result == agent::Result::Normal) {
      backoff = kRunBackoffFirst;
      if (!clock->Sleep(kRunBackoffFirst, st)) break;
      continue;
    }
    // An outcome without an error still waits and doubles, but writes no line.
    if (res.err) lg_->Printf("Farreach: {} (opnieuw over {})", res.err->Text(), base::FormatDuration(backoff));
    if (!clock->Sleep(backoff, st)) break;
    backoff = std::min(backoff * 2, kRunBackoffMax);
  }

  // Both threads are stopped and joined before the events, session log and key they use are
  // closed.
  updates.request_stop();
  if (updates.joinable()) updates.join();
  prune.request_stop();
  if (prune.joinable()) prune.join();
  ev->close();
  (void)sessions->Close();
  key->Close();
}

void runNetwork(std::stop_token st, std::shared_ptr<hostPlatform> plat, std::shared_ptr<Log> lg,
                networkSettings set) {
  networkTask t(std::move(plat), std::move(lg), std::move(set));
  t(st);
}

}  // namespace winhost
