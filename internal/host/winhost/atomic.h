// Replacing a small file in one step.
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

}  // namespace winhost
