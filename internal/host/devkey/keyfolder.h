// Where the key store keeps its keys and lock files on this platform.
#pragma once

#include <string>

namespace devkey {

// Environment variable that moves the key store's root (tests point it at a temporary folder).
// Machine keys then live in <root>/machine, user keys in <root>/user-<uid>. Without it, machine keys
// live in <program data>/BrindlemarkKeys and user keys in the user's data folder.
inline constexpr const char* kKeyRootEnv = "BM_DEVKEY_ROOT";

// The key folder for machine keys or for the calling user's keys, created (mode 0700, with any
// missing parents) when absent. Returns 0 and sets *path, or an errno value. A key folder that is a
// symbolic link or not a directory gives ENOTDIR.
int EnsureKeyFolder(bool machine, std::string* path);

}  // namespace devkey
