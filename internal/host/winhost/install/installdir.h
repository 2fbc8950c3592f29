// Where the installed program lives: the service runs it from there, the folder audit protects it
// and updates replace it in place.
#pragma once

#include <string>

namespace winhost {

// The installed program's file name.
inline constexpr char kProgramName[] = "brindlemark-host";

// The install folder: "Brindlemark" in the system's folder for installed programs.
std::string InstallDir();

// The installed program: the install folder joined with the program's file name.
std::string installedExe();

}  // namespace winhost
