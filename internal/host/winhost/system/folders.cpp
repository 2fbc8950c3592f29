/*
 * Builds the data folder's path and host.json's path on top of the program-data folder.
 */
#include "internal/host/winhost/system/folders.h"

namespace winhost {

std::string LogDir() { return ProgramDataDir() + "/Brindlemark"; }

std::string configPath() { return LogDir() + "/host.json"; }

}  // namespace winhost
