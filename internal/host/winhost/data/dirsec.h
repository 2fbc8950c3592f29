// Making a folder safe for the service and proving that it is.
//
// The service runs with full rights, executes the program in the install folder and trusts the files
// in the data folder; whoever else can change either folder, or redirect it with a link, could take
// the service over.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace winhost {

// Largest number of entries (the folder itself included) one audit looks at.
inline constexpr int kAuditLimit = 10'000;

// Gives the folder to the administrators and replaces its protection: owner full control only, or,
// when users may read, read and execute for everyone else (the install folder). Does not follow a
// link. Gives the system's error on failure.
base::Status HardenDir(const std::string& path, bool usersMayRead);

// Audits the tree under path, depth first, without following links. Gives the first finding as an
// error, or nothing when the tree is safe:
//   "<path>: te veel bestanden om te controleren" (more entries than kAuditLimit; the audited folder)
//   "%s: koppeling of junction gevonden"
//   "%s: eigenaar is %s, niet SYSTEM of Administrators"
//   "%s: %s mag wijzigen (rechten %#x)"
// A folder that cannot be read gives the system's error unchanged.
base::Status CheckDir(const std::string& path);

}  // namespace winhost
