// The local file system on drive-letter paths: path checks, listings, reading and creating files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/channels/files.h"
#include "internal/base/error.h"
#include "internal/protocol/file.h"

namespace agent {

inline constexpr size_t kMaxListEntries = 10000;
inline constexpr size_t kMaxFileNameBytes = 255;
inline constexpr int kMaxNameTries = 100;  // the name itself, then (1) to (99)

// A drive-letter path made absolute and clean ("C:\a\b"), or errBadPath. Forward slashes count as
// backslashes; ".." never climbs above the drive root; UNC paths, "C:" without a separator, relative
// paths and a colon after the drive are refused.
base::Result<std::string> checkLocalPath(std::string_view path);

// The folder above a clean path; empty at a drive root.
std::string parentOfPath(std::string_view clean);

// Folders before files, each group by lower-cased name (Unicode lower case, then byte order).
void sortFileEntries(std::vector<protocol::FileEntry>& entries);

// The name of try i of Create: the name itself for 0, else "base (i)ext".
std::string numberedName(std::string_view name, int i);

// Local files under the identity of the calling thread. Has no roots of its own.
class LocalFiles {
 public:
  base::Result<FileListing> List(std::string_view path) const;
  base::Result<std::unique_ptr<FileReader>> Open(std::string_view path) const;
  // The file is stored under the reported name only at Commit; until then the name is held by an
  // empty file and the data goes into a temporary file in the same folder, which Abort removes with it.
  base::Result<std::unique_ptr<FileWriter>> Create(std::string_view folder, std::string_view name) const;
};

}  // namespace agent
