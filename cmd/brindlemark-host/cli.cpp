/*
 * The host program's command line. Run picks a tool by the first argument, and each tool parses
 * its own options with parseOptions into a vector of option records, then reads them back by name.
 * A failure comes back as a Status, which Run prints as one escaped "fout:" line with exit code 1;
 * the usage text gives exit code 2. Enrolment goes through enrollDevice, which checks the switch,
 * the server and the code form, writes the configuration, opens the device key and hands a request
 * to the replaceable exchange() function. StreamWriter lets the install and uninstall routines
 * write progress to the out stream.
 */
#include "cmd/brindlemark-host/cli.h"

#include <cstdio>
#include <optional>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/brindlemark-host/installer.h"
#include "internal/agent/writer.h"
#include "internal/base/build_settings.h"
#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/host/devkey/devkey.h"
#include "internal/host/enroll/enroll.h"
#include "internal/host/winhost/data/config.h"
#include "internal/host/winhost/helper/helper.h"
#include "internal/host/winhost/install/deviceid.h"
#include "internal/host/winhost/install/install.h"
#include "internal/host/winhost/system/folders.h"
#include "internal/protocol/checks.h"

namespace hostcmd {

namespace {

// Adapts an ostream to agent::Writer. Each piece is flushed at once, so installer progress shows
// as it is written even when out is buffered.
class StreamWriter final : public agent::Writer {
 public:
  explicit StreamWriter(std::ostream& o) : o_(o) {}
  void Write(std::string_view text) override { o_ << text << std::flush; }

 private:
  std::ostream& o_;
};

std::string OptionList(std::string_view set, const std::vector<option>& opts) {
  std::string s = fmt::format("Opties van {}:\n", set);
  for (const auto& o : opts) {
    s += fmt::format("  -{}{}\n    \t{}", o.name, o.isSwitch ? "" : " tekst", o.help);
    if (!o.isSwitch && !o.def.empty()) s += fmt::format(" (standaard {})", o.def);
    s += "\n";
  }
  return s;
}

// Linear search with exact, case-sensitive names; returns nullptr when no option has that name.
const option* Find(const std::vector<option>& opts, std::string_view name) {
  for (const auto& o : opts) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Unknown names and switches that were not given both read as an empty string, so callers test a
// switch with !empty().
std::string Value(const std::vector<option>& opts, std::string_view name) {
  const option* o = Find(opts, name);
  return o != nullptr ? o->value : std::string();
}

}  // namespace

std::string usageText() {
  const std::string pad(30, ' ');
  std::string u;
  u += fmt::format("Brindlemark Host {}{}\n", base::build::kVersion, kBuildSuffix);
  u += "\n";
  u += "Installeren met één klik: open de installatielink uit de console (Farreach)\n";
  u += "op de pc, download BrindlemarkHost-<code>.exe en open dat bestand.\n";
  u += "\n";
  u += "Gebruik, in een opdrachtprompt als Administrator:\n";
  u += "  brindlemark-host installeer [-code XXXX-XXXX-XXXX-XXXX]\n";
  u += pad + "kopieer naar Program Files (beveiligde map), registreer de service\n";
  u += pad + "(start vanzelf met Windows) of werk hem bij, start hem, en meld het\n";
  u += pad + "apparaat meteen aan als er een code is\n";
  u += "  brindlemark-host verwijder    stop en verwijder de service\n";
  u += fmt::format("  brindlemark-host aanmelden -code XXXX-XXXX-XXXX-XXXX [-server {}] [-gebruiker]\n",
                   base::build::kDefaultServer);
  u += pad + "apparaatsleutel maken (TPM waar mogelijk) en het apparaat aanmelden;\n";
  u += pad + "daarna keurt Dravik het goed in de console (stap 3.3)\n";
  u += "  brindlemark-host apparaat [-gebruiker]\n";
  u += pad + "toon device_id en waar de sleutel staat\n";
  u += "\n";
  // The log path is built from winhost::LogDir() each time the text is made.
  u += fmt::format("Log: {}\n", winhost::LogDir() + "/host.log");
  return u;
}

base::Error devOnly(std::string_view name) { return base::Error(fmt::format("{} bestaat alleen in de ontwikkelbuild", name)); }

// Decodes the name rune by rune and keeps only runes the enrolment request accepts. The 63-byte
// limit is checked before each append, so the last rune can go past it: 62 'a' plus the 2-byte "ë"
// gives 64 bytes, and the loop stops there.
std::string cleanHost(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    if (out.size() >= 63) break;
    auto [r, n] = base::DecodeRune(name, i);
    i += n;
    // Only what the enrolment request accepts as a host name: controls, format characters, white
    // space other than the blank and bidirectional controls are dropped.
    if (!protocol::PrintableRune(r) || protocol::IsBidiControl(r)) continue;
    base::AppendRune(out, r);
  }
  // Empty input, or input whose runes were all dropped, becomes the fixed placeholder.
  return out.empty() ? "onbekend" : out;
}

// Reads the release string from uname and takes up to three dot-separated numbers, stopping at the
// first character that is neither a digit nor a dot. Parts that are missing stay 0, so
// "6.1.0-13-amd64" gives "6.1.0" and "5.15" gives "5.15.0". If uname fails, the result is a fixed
// placeholder.
std::string windowsVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return "onbekend 0.0.0";
  int v[3] = {0, 0, 0};
  const char* p = u.release;
  for (int k = 0; k < 3; ++k) {
    while (*p >= '0' && *p <= '9') v[k] = v[k] * 10 + (*p++ - '0');
    if (*p != '.') break;
    ++p;
  }
  return fmt::format("{} {}.{}.{}", u.sysname, v[0], v[1], v[2]);
}

base::Status parseOptions(std::string_view set, std::vector<option>& opts, std::span<const std::string> args,
                          std::ostream& err) {
  // Prints the error and the option list on err, then returns the same text as the failure. Run
  // prints that text again as its "fout:" line, so it appears twice.
  auto fail = [&](std::string text) -> base::Status {
    err << text << "\n" << OptionList(set, opts) << std::flush;
    return base::Fail(std::move(text));
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or any argument without a leading dash ends parsing without error, and the rest
    // of the arguments is ignored.
    if (a.size() < 2 || a[0] != '-') return {};
    if (a == "--") return {};
    // "-x" and "--x" are the same option. "---x" leaves a name that starts with '-', which is
    // refused just below.
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    // What was typed is shown quoted and escaped: an escape sequence or a line break never reaches the
    // terminal as such.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("onleesbare optie: {}", base::Quote(a)));
    }
    std::optional<std::string_view> value;
    // Splits at the first '='. "-code=" gives an empty value, which is different from having no
    // value at all.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    option* o = nullptr;
    // The search runs to the end, so with duplicate names the last one wins; "-Code" does not
    // match "code".
    for (auto& cand : opts) {
      if (cand.name == name) o = &cand;
    }
    if (o == nullptr) return fail(fmt::format("onbekende optie: {}", base::Quote(fmt::format("-{}", name))));
    // A switch never takes the next argument. "false" and "0" clear it back to the same empty
    // state as a switch that was not given.
    if (o->isSwitch) {
      if (!value || *value == "true" || *value == "1") {
        o->value = "true";
      } else if (*value == "false" || *value == "0") {
        o->value.clear();
      } else {
        return fail(fmt::format("ongeldige waarde {} voor -{}", base::Quote(*value), name));
      }
      continue;
    }
    // A text option without "=" takes the next argument whatever it looks like, even "-gebruiker".
    // If the option is given again, the later value overwrites the earlier one.
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("optie -{} heeft een waarde nodig", name));
      value = args[++i];
    }
    o->value = std::string(*value);
  }
  return {};
}

// A function-local static, made on the first call. It is returned by reference, so a test can
// assign a fake and later put the saved original back.
enrollExchange& exchange() {
  static enrollExchange fn = [](const enrollRequest& r, base::Signer& key) {
    return enroll::Enroll({}, r.server, r.code, key, r.host, r.os, r.build);
  };
  return fn;
}

std::pair<enrollResult, base::Status> enrollDevice(std::string_view code, std::string_view server, bool userKey) {
  enrollResult res;
  // The checks run from cheapest to costliest, and the user-key switch is refused before any
  // configuration or key is touched.
  if (userKey) return {res, std::unexpected(devOnly("-gebruiker"))};
  if (!winhost::ValidServer(server)) return {res, base::Fail("-server moet wss:// zijn (ws:// alleen naar deze pc)")};
  // A code of the wrong form could succeed at no server: refused before anything changes.
  if (auto form = enroll::CheckCode(code); !form) return {res, std::unexpected(form.error())};
  // Written before the key is opened: a later failure leaves the new server configured.
  if (auto st = winhost::WriteConfig(server); !st) {
    return {res, std::unexpected(base::WrapText(
                     st.error(), fmt::format("configuratie: {} (draai als Administrator)", st.error().Text())))};
  }
  // Per the header, this opens the device key and creates it if needed; the error text points to
  // Administrator rights or -gebruiker.
  auto key = devkey::Open(devkey::kKeyName, true);
  if (!key) {
    return {res, std::unexpected(base::WrapText(
                     key.error(), fmt::format("apparaatsleutel: {} (draai als Administrator, of gebruik -gebruiker "
                                              "voor een test)",
                                              key.error().Text())))};
  }
  // Closes the key on every return after this point, including a failed exchange.
  struct Closer {
    devkey::Key& k;
    ~Closer() { k.Close(); }
  } closer{**key};
  char host[256] = {};
  // The zeroed buffer and the size minus one keep the name terminated even when it is cut off. A
  // failure gives an empty name, which cleanHost turns into "onbekend".
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  res.host = cleanHost(host);
  // Filled in before the exchange so that cmdEnroll can show the key even when the server refuses.
  res.deviceID = (*key)->DeviceID();
  res.keyStore = std::string(devkey::ProviderName((*key)->Provider()));
  const enrollExchange& run = exchange();
  // An unset exchange is a failure, reached only after the configuration and the key were made.
  if (!run) return {res, base::Fail("aanmelden bij de server ontbreekt in deze build")};
  auto confirmed = run(enrollRequest{.server = std::string(server),
                                     .code = std::string(code),
                                     .host = res.host,
                                     .os = windowsVersion(),
                                     .build = base::build::kVersion},
                       **key);
  if (!confirmed) return {res, std::unexpected(confirmed.error())};
  // The identifier the server confirmed replaces the one taken from the local key.
  res.deviceID = *confirmed;
  return {res, {}};
}

base::Status cmdEnroll(std::span<const std::string> args, Io io) {
  std::vector<option> opts{
      option::text("code", "installatiecode uit de console"),
      option::text("server", "server", base::build::kDefaultServer),
      option::flag("gebruiker", "sleutel van de gebruiker (test zonder Administrator)"),
  };
  if (auto st = parseOptions("aanmelden", opts, args, io.err); !st) return st;
  const std::string code = Value(opts, "code");
  // "-code=" gives an empty value and is refused the same way as a missing -code.
  if (code.empty()) return base::Fail("-code is verplicht");
  auto [res, st] = enrollDevice(code, Value(opts, "server"), !Value(opts, "gebruiker").empty());
  // Shown whenever a key was opened, even if the exchange then failed, so the user still sees the
  // device ID.
  if (!res.keyStore.empty()) io.out << fmt::format("Apparaatsleutel: {} ({})\n", res.deviceID, res.keyStore) << std::flush;
  if (!st) return st;
  io.out << fmt::format(
                "Aangemeld als {}. Keur het apparaat nu goed in de console; vergelijk daar het apparaat-ID ({}) en "
                "de hostnaam {}.\n",
                res.deviceID, winhost::FormatDeviceID(res.deviceID), res.host)
         << std::flush;
  return {};
}

// Opens the key the same way enrolment does, so running this first creates the key. Only that
// first run shows "(nieuw gemaakt)".
base::Status cmdDevice(std::span<const std::string> args, Io io) {
  std::vector<option> opts{option::flag("gebruiker", "sleutel van de gebruiker")};
  if (auto st = parseOptions("apparaat", opts, args, io.err); !st) return st;
  if (!Value(opts, "gebruiker").empty()) return std::unexpected(devOnly("-gebruiker"));
  auto key = devkey::Open(devkey::kKeyName, true);
  if (!key) return std::unexpected(key.error());
  io.out << fmt::format("device_id {}, sleutel in {}{}\n", (*key)->DeviceID(), devkey::ProviderName((*key)->Provider()),
                        (*key)->Created() ? " (nieuw gemaakt)" : "")
         << std::flush;
  (*key)->Close();
  return {};
}

int Run(std::span<const std::string> args, Io io, bool interactive) {
  auto usage = [&] {
    io.out << usageText() << std::flush;
    return 2;
  };
  // With no arguments, a terminal gets the usage text and a start from a file manager runs the
  // installer.
  if (args.empty()) {
    // Opened from a file manager the program is the one-click installer.
    if (interactive) return usage();
    return runInstaller(false);
  }
  const std::string& cmd = args[0];
  const auto rest = args.subspan(1);
  base::Status st;
  if (cmd == "version" || cmd == "-version" || cmd == "--version") {
    io.out << base::build::kVersion << "\n" << std::flush;
    return 0;
  } else if (cmd == "installeer") {
    StreamWriter w(io.out);
    st = winhost::Install(w);
    // Enrolment runs only after a successful install and only when arguments follow. If the
    // service restart fails, only a warning is printed and the exit code stays 0.
    if (st && !rest.empty()) {
      st = cmdEnroll(rest, io);
      if (st) {
        if (auto r = winhost::RestartService(); !r) {
          io.out << fmt::format("Let op: service niet opnieuw gestart: {}\n", r.error().Text()) << std::flush;
        }
      }
    }
  } else if (cmd == "installeer-venster") {
    // The window installer's own exit code is returned as it is.
    return runInstaller(true);
  } else if (cmd == "verwijder") {
    StreamWriter w(io.out);
    st = winhost::Uninstall(w);
  } else if (cmd == "aanmelden") {
    st = cmdEnroll(rest, io);
  } else if (cmd == "apparaat") {
    st = cmdDevice(rest, io);
  } else if (cmd == "helper") {
    st = winhost::RunHelperFromArgs(rest);  // ends only with the first failure of its tasks
  } else if (cmd == "beweeg") {
    st = std::unexpected(devOnly("beweeg"));
  } else {
    // An unknown command prints the usage text and exits with 2.
    return usage();
  }
  if (!st) {
    // One line, whatever the error carries.
    io.err << "fout: " << base::EscapeUnprintable(st.error().Text()) << "\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace hostcmd
