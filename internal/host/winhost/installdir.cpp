/*
 * Derives the installation folder inside the program-files folder and the installed program's path
 * within that folder.
 */
#include "internal/host/winhost/installdir.h"

#include "internal/host/winhost/folders.h"

namespace winhost {

std::string InstallDir() { return ProgramFilesDir() + "/Brindlemark"; }

std::string installedExe() { return InstallDir() + "/" + kProgramName; }

}  // namespace winhost
