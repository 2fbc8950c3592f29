// The PC's drives as file access sees them, and where a drive-letter path lives on this system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace agent {

enum class DriveType { Unknown, NoRootDir, Removable, Fixed, Remote, CDROM, RAMDisk };

struct Drive {
  char letter = 'C';  // upper case
  DriveType type = DriveType::Unknown;
};

// The present drives, A to Z in order.
std::vector<Drive> presentDrives();

// The system's own path of a clean drive-letter path (checkLocalPath's result); a letter without a
// drive fails as a missing path.
base::Result<std::string> systemPath(std::string_view clean);

// The drive-letter form of a system path, or empty when no drive holds it.
std::string driveLetterPath(std::string_view systemPath);

// The drive table of this system: C: is the root folder, fixed. Tests and the test host add letters
// for folders (an absolute path without a trailing slash); an empty folder removes the letter.
void setDrive(char letter, std::string folder, DriveType type = DriveType::Fixed);

}  // namespace agent
