// Reading a small file from a place that someone else may control: a file of the service's own, or one
// read on a user's behalf or from a folder a user can write.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace base {

// The file does not exist.
extern const Error ErrNoFile;  // "bestand bestaat niet"

// Opens path without following a link in its last element and without blocking (a FIFO or a device in
// its place answers at once), takes it only when it is a regular file ("geen gewoon bestand"), and reads
// at most max + 1 bytes, so a caller can tell a larger file. ErrNoFile when it does not exist; otherwise
// the system's error text.
Result<std::string> ReadSmallFile(const std::string& path, size_t max);

}  // namespace base
