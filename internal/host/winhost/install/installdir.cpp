/*
 * Both paths are built with '/' onto the system's folder for installed programs.
 */
#include "internal/host/winhost/install/installdir.h"

#include "internal/host/winhost/system/folders.h"

namespace winhost {

std::string InstallDir() { return ProgramFilesDir() + "/Brindlemark"; }

std::string installedExe() { return InstallDir() + "/" + kProgramName; }

}  // namespace winhost
