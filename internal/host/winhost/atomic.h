// Reading and replacing the service's small files.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace winhost {

// Writes data to path + ".nieuw" (always a new file, mode 0600: one left there before, a link
// included, is removed first and never written through) and renames it over path. The first error
// is given back unchanged; a temporary file left by a failure stays until the next write. Nothing is
// flushed to disk before the rename.
base::Status writeAtomic(const std::string& path, std::string_view data);

// A small file of the service's own: opened without following a link and without blocking, and only
// when it is a regular file. At most max + 1 bytes are read, so a caller can tell a larger file.
// ErrNoFile when it does not exist; otherwise the system's error text.
extern const base::Error ErrNoFile;
base::Result<std::string> readSmallFile(const std::string& path, size_t max);

}  // namespace winhost
