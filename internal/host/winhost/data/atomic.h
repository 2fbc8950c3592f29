// Reading and replacing the service's small files.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace winhost {

// Writes data to path + ".nieuw" (always a new file, mode 0600: one left there before, a link
// included, is removed first and never written through), flushes it to disk, renames it over path and
// flushes the folder, so that after a power cut the file holds either the old or the new content,
// never an empty or missing one. The first error is given back unchanged; a temporary file left by a
// failure stays until the next write.
base::Status writeAtomic(const std::string& path, std::string_view data);

// Copies source to destination (created or truncated, mode 0755) and flushes the copy to disk. Every
// error is given back; a partial destination is left for the caller.
base::Status copySynced(const std::string& source, const std::string& destination);

// Renames from onto to, replacing it, and flushes the folder of to (and of from when it differs), so
// the move has reached the disk when it returns.
base::Status moveWriteThrough(const std::string& from, const std::string& to);

// Gives the file at existing the further name alias (a hard link; alias must not exist) and flushes
// the folder of alias, so that the name has reached the disk when it returns.
base::Status linkWriteThrough(const std::string& existing, const std::string& alias);

}  // namespace winhost
