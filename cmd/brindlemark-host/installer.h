// The one-click installer: started without arguments from a file manager, the program restarts
// itself with administrator rights, asks for a code when its file name carries none, asks the user's
// consent, installs the service, enrols the PC with the maker's server and shows the result.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/host/winhost/install/instwin/installdialog.h"

namespace hostcmd {

// The program that starts the installer again with administrator rights: pkexec, or the program
// this variable names (tests use a stand-in).
inline constexpr char kElevatorEnv[] = "BRINDLEMARK_ELEVATOR";
inline constexpr char kElevator[] = "/usr/bin/pkexec";

// The user refused the request for administrator rights.
extern const base::Error ErrElevationCancelled;

// The server the installer enrols with and looks help codes up at: the maker's default server.
std::string& installerServer();

// The whole installer; elevated: this is the instance started with administrator rights. Gives the
// exit code.
int runInstaller(bool elevated);

// Installs the service and enrols the PC, reporting on the window; whether both succeeded.
bool installAndEnroll(winhost::InstallDialog& window, std::string_view code);

// Starts the program at ownPath again with administrator rights as "installeer-venster" and waits
// until it has ended. ErrElevationCancelled when the user refused; an error when the elevator refused
// the rights or could not ask for them, so that the program was not started.
base::Status elevate(const std::string& ownPath);

// Detaches from the controlling terminal, when there is one.
void hideConsole();

// The installation code that 8 digits lead to at the installer's server, within 20 s.
base::Result<std::string> resolveDigits(std::string_view digits);

}  // namespace hostcmd
