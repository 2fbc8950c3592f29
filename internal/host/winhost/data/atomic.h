// Reading and replacing the service's small files.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace winhost {

// Writes data to a new temporary file of its own beside path (path + ".nieuw-" and six characters,
// mode 0600, created exclusively, never through a link), flushes it to disk, renames it over path and
// flushes the folder, so that after a power cut the file holds either the old or the new content,
// never an empty or missing one, and writers at once each put a whole content in place, the last one
// staying. The first error is given back; the temporary file of a failed write is removed, and those
// that killed writers left are removed by a later write once they are ten minutes old.
base::Status writeAtomic(const std::string& path, std::string_view data);

// Copies source to destination and flushes the copy to disk. The destination is always a new file
// (mode 0755): whatever had its name is removed first (a link itself, never what it points to), and
// the file is created only where nothing is, never through a link. Every error is given back; a
// partial destination is left for the caller.
base::Status copySynced(const std::string& source, const std::string& destination);

// Renames from onto to, replacing it, and flushes the folder of to (and of from when it differs), so
// the move has reached the disk when it returns.
base::Status moveWriteThrough(const std::string& from, const std::string& to);

// Gives the file at existing the further name alias (a hard link; alias must not exist) and flushes
// the folder of alias, so that the name has reached the disk when it returns.
base::Status linkWriteThrough(const std::string& existing, const std::string& alias);

}  // namespace winhost
