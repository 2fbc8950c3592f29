// Where the service keeps its data and where it is installed.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace winhost {

// The system's folder for program data and for installed programs. On this platform they are
// /var/lib and /opt; the environment variables below move them when they hold an absolute path
// (tests point them at a scratch folder).
inline constexpr char kProgramDataEnv[] = "BRINDLEMARK_PROGRAMDATA";
inline constexpr char kProgramFilesEnv[] = "BRINDLEMARK_PROGRAMFILES";
std::string ProgramDataDir();
std::string ProgramFilesDir();

// The data folder: "Brindlemark" in the program-data folder. Does not create it.
std::string LogDir();

// The path of host.json in the data folder.
std::string configPath();

// Creates the folder with the data folder's protection (owner only). A folder that exists already
// counts as success and is left as it is; any other failure gives "map %s: %w".
base::Status createPrivateDir(const std::string& path);

}  // namespace winhost
