#include "internal/host/winhost/install/svcunit.h"

#include <fmt/format.h>

namespace winhost {

namespace {

constexpr char kDisplayKey[] = "X-Brindlemark-DisplayName";

bool HasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A value of a unit setting: % starts a specifier, so it is doubled.
std::string Plain(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Plain undone.
std::string UnPlain(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

// The service manager starts no program whose path holds a control character, a backslash or a
// quote.
bool SafeProgram(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '\'') return false;
  }
  return true;
}

// The program as the first word of ExecStart: quoted, so that blanks stay inside it, with specifiers
// written literally (the program's name is never searched for variables).
std::string Quoted(std::string_view s) { return "\"" + Plain(s) + "\""; }

std::string Unquoted(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return UnPlain(s);
}

}  // namespace

base::Result<std::string> renderUnit(const ServiceConfig& cfg) {
  if (HasLineEnd(cfg.program) || HasLineEnd(cfg.displayName) || HasLineEnd(cfg.description)) {
    return base::Fail("een regeleinde past niet in een unit-bestand");
  }
  if (!cfg.program.starts_with('/')) return base::Fail(fmt::format("{} is geen volledig pad", cfg.program));
  if (!SafeProgram(cfg.program)) {
    return base::Fail(fmt::format("{}: een pad met aanhalingstekens of backslashes start de servicebeheerder niet",
                                  cfg.program));
  }
  if (cfg.account != kServiceAccount) return base::Fail(fmt::format("account {} wordt hier niet ondersteund", cfg.account));
  std::string u;
  u += "# Written by brindlemark-host when it installs itself; replaced on every installation.\n";
  u += "[Unit]\n";
  u += "Description=" + Plain(cfg.description) + "\n";
  u += std::string(kDisplayKey) + "=" + Plain(cfg.displayName) + "\n";
  u += "Wants=network-online.target\n";
  u += "After=network-online.target\n";
  u += "\n[Service]\n";
  // Started once it says it is ready (READY=1, when its tasks run), watched while it runs.
  u += "Type=notify\n";
  u += fmt::format("WatchdogSec={}\n", kWatchdogSec);
  u += "ExecStart=" + Quoted(cfg.program) + "\n";
  u += std::string("Environment=") + kServiceRoleEnv + "\n";
  if (cfg.autoStart) u += "\n[Install]\nWantedBy=multi-user.target\n";
  return u;
}

base::Result<ServiceConfig> parseUnit(std::string_view text) {
  ServiceConfig cfg;
  cfg.account = kServiceAccount;
  bool program = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Description") cfg.description = UnPlain(value);
    if (key == kDisplayKey) cfg.displayName = UnPlain(value);
    if (key == "WantedBy") cfg.autoStart = true;
    if (key == "ExecStart") {
      cfg.program = Unquoted(value);
      program = true;
    }
  }
  if (!program) return base::Fail("unit-bestand zonder ExecStart");
  return cfg;
}

// systemd 252 restarts after the same delay every time (delays that grow came with later versions),
// so the first delay serves for every restart: a program that keeps failing is started again every 5 s
// where the recovery actions wait 30 s from the third failure on. Restarts never stop, as with those
// actions: the start limit is turned off, because any limit would refuse every start, automatic or
// manual, once reached (with the manager's default, 5 starts within 10 s) and so could leave a failing
// update without the start that rolls it back. The failure count's reset then has nothing to act on.
std::string renderRecovery(const Recovery& r) {
  const auto first = r.restarts.empty() ? std::chrono::seconds(0) : r.restarts.front();
  return fmt::format(
      "# Restarts after a failure, without end; written by brindlemark-host when it installs itself.\n"
      "[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nRestart=on-failure\nRestartSec={}\n",
      first.count());
}

}  // namespace winhost
