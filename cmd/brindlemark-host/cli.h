// The command line: which role the program plays and the console tools.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/signer.h"

namespace hostcmd {

inline constexpr char kBuildSuffix[] = "";

// Where a tool writes: progress, results and warnings to out, failures and option help to err.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

// Runs the command line (the arguments after the program's name) and gives the exit code: 0 for
// success, 1 after "fout: <error>" on err, 2 after the usage text. interactive: whether the program
// was started from a terminal (no arguments: usage text; otherwise the one-click installer).
int Run(std::span<const std::string> args, Io io, bool interactive);

// The usage text, 18 lines.
std::string usageText();

// The tools.
base::Status cmdEnroll(std::span<const std::string> args, Io io);
base::Status cmdDevice(std::span<const std::string> args, Io io);

// What enrolment produced; keyStore is empty when no key was opened.
struct enrollResult {
  std::string deviceID;
  std::string host;
  std::string keyStore;
};
// Configures the server, opens (creating) the device key and runs the exchange with the server.
// The result is filled as far as the routine got, also on failure.
std::pair<enrollResult, base::Status> enrollDevice(std::string_view code, std::string_view server, bool userKey);

// The exchange with the server: the request's fields and the key that signs it; gives the device
// identifier that the server confirmed.
struct enrollRequest {
  std::string server;
  std::string code;
  std::string host;
  std::string os;
  std::string build;
};
using enrollExchange = std::function<base::Result<std::string>(const enrollRequest&, base::Signer& key)>;
// The exchange enrolment uses: the enrolment with the server, unless a test replaced it. Unset:
// enrolment fails with "aanmelden bij de server ontbreekt in deze build".
enrollExchange& exchange();

// "%s bestaat alleen in de ontwikkelbuild".
base::Error devOnly(std::string_view name);
// The computer name as it is sent: printable characters only, cut once it holds 63 bytes or more,
// "onbekend" when nothing is left.
std::string cleanHost(std::string_view name);
// The system's name and version as "name major.minor.build" (for example "Linux 6.1.0").
std::string windowsVersion();

// One option of a tool: a text (value in the next argument or after "="), or a switch.
struct option {
  std::string name;
  bool isSwitch = false;
  std::string help;
  std::string value;  // the default, then what was given ("true" for a given switch)
  std::string def;    // the default, as the list of options shows it

  static option text(std::string name, std::string help, std::string def = "") {
    return option{std::move(name), false, std::move(help), def, def};
  }
  static option flag(std::string name, std::string help) {
    return option{std::move(name), true, std::move(help), "", ""};
  }
};
// Parses options (one or two dashes) up to the first argument that is not one. On an unknown
// option or a missing value the options of the set are listed on err and the error is given.
base::Status parseOptions(std::string_view set, std::vector<option>& opts, std::span<const std::string> args,
                          std::ostream& err);

}  // namespace hostcmd
