// The local file system on drive-letter paths: path checks, listings, reading and creating files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// A folder's reading, one entry at a time, as the system gives it.
class folderReading {
 public:
  virtual ~folderReading() = default;
  // The next entry's name ("." and ".." left out); none at the folder's end; the error when the reading
  // failed.
  virtual base::Result<std::optional<std::string>> Next() = 0;
  // The entry as listed; none when it is left out (a name or a kind that listings do not serve, or
  // attributes that cannot be read).
  virtual std::optional<protocol::FileEntry> Entry(const std::string& name) = 0;
};

// The listing of a folder's reading: the entries taken, at most kMaxListEntries (cut past them), sorted. A
// reading that fails before any entry is taken gives its error: an empty listing would read as an empty
// folder. One that fails later gives what was taken, cut, with the error's code.
base::Result<FileListing> listReading(folderReading& r, std::string path, std::string parent);

// What an upload has put in its folder before it is stored: enough to find it again after the process
// was killed, and to tell it apart from whatever else may stand under the same names by then.
struct uploadTrace {
  std::string folder;                   // a system path
  std::string name;                     // the reserved name, held by an empty file until Commit
  uint64_t dev = 0, ino = 0;            // the file that holds the name
  int64_t ctimeSec = 0, ctimeNsec = 0;  // its change time when it was made: whatever is done to it changes it
  std::string tmp;                      // the hidden name the data has, or takes at Commit
  uint64_t tmpIno = 0;                  // the data's file
};

// A hidden name for an upload's data: ".brindlemark-<16 hex digits>.deel".
std::string uploadTempName();

// Removes what an upload left in its folder where it is still the upload's own: the reservation while
// nothing has been done to it, and the data's file under its hidden name. Runs under the identity of
// whoever began the upload.
void removeUploadLeftovers(const uploadTrace& t);

// A file being uploaded into a local folder, with what it has put there so far.
class localUpload : public FileWriter {
 public:
  virtual const uploadTrace& Trace() const = 0;
};

// Local files under the identity of the calling thread. Has no roots of its own.
class LocalFiles {
 public:
  base::Result<FileListing> List(std::string_view path) const;
  base::Result<std::unique_ptr<FileReader>> Open(std::string_view path) const;
  // The name is held by an empty file and the data goes into a file without a name (or, where the file
  // system has none, a hidden one) in the same folder. Commit stores the data under the name only while
  // the empty file still holds it unchanged ("exists" otherwise); Abort and a failed Commit remove the
  // data, and the empty file when it is still unchanged. What the user's own programs put under the name
  // meanwhile is never removed or replaced.
  base::Result<std::unique_ptr<localUpload>> Create(std::string_view folder, std::string_view name) const;
};

}  // namespace agent
