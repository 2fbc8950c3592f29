// Where the key store keeps its keys and lock files on this platform.
#pragma once

#include <string>

namespace devkey {

// Environment variable that moves the key store's root (tests point it at a temporary folder).
// Machine keys then live in <root>/machine, user keys in <root>/user-<uid>. Without it, machine keys
// live in <program data>/BrindlemarkKeys and user keys in the user's data folder. Like the service's
// data folder, the program-data folder counts only when given as an absolute path.
inline constexpr const char* kKeyRootEnv = "BM_DEVKEY_ROOT";

// The key folder for machine keys or for the calling user's keys, created (mode 0700, with any
// missing parents) when absent. Returns 0 and sets *path, or an errno value.
//
// The folders the store owns (its root and the key folder in it) are opened without following
// links: one that is a symbolic link or no directory gives ENOTDIR. One whose owner is neither root
// nor the calling user, or that its group or others may write to, gives EACCES.
int EnsureKeyFolder(bool machine, std::string* path);

// The same, and an open descriptor of the key folder in *fd (the caller closes it), so that the keys
// in it can be reached without going through the path again.
int OpenKeyFolder(bool machine, std::string* path, int* fd);

}  // namespace devkey
