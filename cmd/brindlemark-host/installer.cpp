/*
 * Runs the one-click installer: it detaches from any terminal, locks its own file, learns its path
 * and any code carried in the file name, and, when not root, starts itself again through the
 * elevator (pkexec or the program named by the environment) and ends. The root instance asks for a
 * code if it has none, opens the install dialog, waits for the user's choice and then installs,
 * enrols and restarts the service, reporting on that window. installerServer is the one server
 * shared by code lookup and enrolment. The exit code is 0 on success or when the user stops, 1 on
 * any failure.
 */
#include "cmd/brindlemark-host/installer.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <stop_token>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/brindlemark-host/cli.h"
#include "internal/agent/signalling/helpcode.h"
#include "internal/agent/writer.h"
#include "internal/base/build_settings.h"
#include "internal/host/winhost/install/deviceid.h"
#include "internal/host/winhost/install/install.h"
#include "internal/host/winhost/install/installcode.h"
#include "internal/host/winhost/install/protect.h"
#include "internal/host/winhost/system/folders.h"

// Handed to posix_spawn so the elevator runs with this process's environment.
extern char** environ;

namespace hostcmd {

const base::Error ErrElevationCancelled = base::Error::Sentinel("De bewerking is door de gebruiker geannuleerd.");

namespace {

constexpr char kNotInstalled[] = "Installeren is niet gelukt";
constexpr auto kResolveTimeout = std::chrono::seconds(20);
// pkexec's exit status when the user dismissed the authentication dialog, and when the rights were
// refused or could not be asked for (the program was not started).
constexpr int kElevationDismissed = 126;
constexpr int kElevationRefused = 127;

// Keeps what Install writes; the installer does not show it.
class memoryWriter final : public agent::Writer {
 public:
  // Collects every line Install writes; nothing reads it back.
  void Write(std::string_view text) override { text_ += text; }

 private:
  std::string text_;
};

std::string computerName() {
  char host[256] = {};
  // Passing sizeof - 1 keeps the last byte zero, so a truncated name still ends in a terminator;
  // on failure the name is empty.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return cleanHost(host);
}

}  // namespace

std::string& installerServer() {
  // A single function-local instance, made on first use; the reference lets callers replace the
  // server before it is used.
  static std::string server = base::build::kDefaultServer;
  return server;
}

void hideConsole() {
  // Not for the leader of the terminal's session: giving the terminal up would hang up its jobs.
  if (::getsid(0) == ::getpid()) return;
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::ioctl(fd, TIOCNOTTY);
  ::close(fd);
}

base::Status elevate(const std::string& ownPath) {
  const char* chosen = std::getenv(kElevatorEnv);
  const std::string elevator = chosen != nullptr && *chosen != '\0' ? chosen : kElevator;
  const size_t slash = ownPath.find_last_of('/');
  // Examples: "/opt/bm/host" gives "/opt/bm", while "/host" (slash at 0) or a bare "host" gives
  // "/".
  const std::string dir = slash == std::string::npos || slash == 0 ? "/" : ownPath.substr(0, slash);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::string arg = "installeer-venster";
  // The elevator runs ownPath with the single argument "installeer-venster"; const_cast only fits
  // posix_spawn's char* array, and all three strings outlive the call.
  char* argv[] = {const_cast<char*>(elevator.c_str()), const_cast<char*>(ownPath.c_str()), arg.data(), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, elevator.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return base::Fail(fmt::format("{}: {}", elevator, std::strerror(err)));
  int status = 0;
  // Retries only when a signal interrupted the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(fmt::format("wachten op {}: {}", elevator, std::strerror(errno)));
  }
  // The started instance's own result is not looked at (it ends with 0, 1 or 2); only the elevator's
  // own answers are.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kElevationDismissed) return std::unexpected(ErrElevationCancelled);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kElevationRefused) {
    return base::Fail(fmt::format("{} gaf geen toestemming (code {})", elevator, kElevationRefused));
  }
  return {};
}

base::Result<std::string> resolveDigits(std::string_view digits) {
  std::stop_source stop;
  // The wait's predicate is never true, so it ends only on timeout or when the jthread is stopped
  // on leaving this function. Only a real timeout (20 s) stops the lookup. The deadline is
  // declared after stop, so it is stopped and joined before stop is destroyed.
  std::jthread deadline([&stop](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, done, kResolveTimeout, [] { return false; }) && !done.stop_requested()) stop.request_stop();
  });
  return agent::ResolveInstallCode(stop.get_token(), installerServer(), digits);
}

bool installAndEnroll(winhost::InstallDialog& window, std::string_view code) {
  const std::string logFooter = "Log: " + winhost::LogDir() + "/host.log";
  window.Progress("Brindlemark Host installeren in Program Files...");
  memoryWriter lines;
  // What Install writes goes to the discarded memoryWriter; only the error text reaches the
  // window.
  if (auto st = winhost::Install(lines); !st) {
    window.Done(false, kNotInstalled, st.error().Text(), logFooter, "");
    return false;
  }
  window.Progress("Deze pc aanmelden bij ZEPHORIN...");
  auto [res, st] = enrollDevice(code, installerServer(), false);
  if (!st) {
    window.Done(false, "Geïnstalleerd, maar niet aangemeld",
                "Brindlemark Host staat op deze pc, maar het aanmelden bij ZEPHORIN lukte niet:\n\n" +
                    st.error().Text() + "\n\nVraag ZEPHORIN om een nieuwe installatielink en open die op deze pc.",
                logFooter, "");
    return false;
  }
  window.Progress("Farreach starten...");
  std::string text = "Apparaat-ID:   " + winhost::FormatDeviceID(res.deviceID) +
                     "\n\nZEPHORIN vergelijkt dit ID met de console en keurt deze pc dan goed. Daarna staat Farreach "
                     "klaar, ook na een herstart van Windows.";
  // A failed restart does not undo success: the result stays positive with a notice that the
  // service starts after a reboot.
  if (auto r = winhost::RestartService(); !r) {
    text += "\n\nLet op: de service start pas na een herstart van Windows (" + r.error().Text() + ").";
  }
  // The device ID is handed to the window only on success; both failure paths pass an empty
  // string.
  window.Done(true, "Geïnstalleerd en aangemeld", text,
              fmt::format("Deze pc: {}  ·  sleutel in {}", res.host, res.keyStore), res.deviceID);
  return true;
}

int runInstaller(bool elevated) {
  hideConsole();
  std::string self;
  if (auto st = winhost::LockSelf(); !st) {
    winhost::ShowMessage(true, kNotInstalled, st.error().Text());
    return 1;
  }
  if (auto p = winhost::ownPath(); p) {
    self = *p;
  } else {
    winhost::ShowMessage(true, kNotInstalled, p.error().Text());
    return 1;
  }
  std::optional<std::string> code = winhost::InstallCodeFromPath(self);

  // Without root, this instance only starts the elevated one and never installs itself.
  if (::geteuid() != 0) {
    // Already started through the elevator yet still not root: stopping here avoids elevating
    // again and again.
    if (elevated) {
      winhost::ShowMessage(true, kNotInstalled, "Brindlemark Host kreeg geen beheerdersrechten.");
      return 1;
    }
    if (auto st = elevate(self); !st) {
      if (base::Is(st.error(), ErrElevationCancelled)) {
        winhost::ShowMessage(false, "Niet geïnstalleerd",
                             "Windows gaf geen toestemming. Open het bestand opnieuw en kies Ja als Windows vraagt "
                             "of Brindlemark Host wijzigingen mag aanbrengen.");
      } else {
        winhost::ShowMessage(true, kNotInstalled,
                             "Windows kon Brindlemark Host niet met beheerdersrechten starten: " + st.error().Text());
      }
      return 1;
    }
    // Returns 0 once the elevator has run, whatever the elevated instance ended with.
    return 0;
  }

  if (!code) {
    auto asked = winhost::AskInstallCode(resolveDigits);
    if (!asked) {
      winhost::ShowMessage(true, kNotInstalled, "Het venster voor de code kon niet verschijnen: " + asked.error().Text());
      return 1;
    }
    // An empty answer means the user closed the code window: no error.
    if (!*asked) return 0;
    code = std::move(*asked);
  }
  auto window = winhost::OpenInstallDialog(
      fmt::format("Deze pc: {}  ·  Brindlemark Host {}{}", computerName(), base::build::kVersion, kBuildSuffix));
  auto choice = window->Choice();
  if (!choice) {
    winhost::ShowMessage(true, kNotInstalled, "Het installatievenster kon niet verschijnen: " + choice.error().Text());
    return 1;
  }
  // A declined choice ends quietly with 0.
  if (!*choice) return 0;
  const bool done = installAndEnroll(*window, *code);
  (void)window->Wait();
  return done ? 0 : 1;
}

}  // namespace hostcmd
