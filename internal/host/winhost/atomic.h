// Replacing a small file in one step.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace winhost {

// Writes data to path + ".nieuw" (created or truncated, mode 0600) and renames it over path. The
// first error is given back unchanged; a temporary file left by a failure stays. Nothing is flushed
// to disk before the rename.
base::Status writeAtomic(const std::string& path, std::string_view data);

}  // namespace winhost
