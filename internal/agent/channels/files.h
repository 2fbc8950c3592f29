// What the file channel works on: a file system with its reader and writer, the error that carries a
// file-channel code, and the mapping of every failure to one of those codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/file.h"

namespace agent {

// The failure codes of the file channel.
namespace filecode {
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kTooBig = "too_big";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kIO = "io";
inline constexpr std::string_view kExists = "exists";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kDenied = "denied";
}  // namespace filecode

// The largest file served or stored: exactly 2 GiB passes.
inline constexpr int64_t kMaxFileSize = int64_t{1} << 31;

// A file opened for download. Read, Size, Name and Close are called from one thread at a time.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual base::Status Close() = 0;
  // The file's name as shown to the operator.
  virtual std::string Name() const = 0;
  // Reads up to buf.size() bytes; 0 at the end of the file. Never delivers more than Size in all.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // The size fixed when the file was opened.
  virtual int64_t Size() const = 0;
};

// A file being uploaded. Abort may be called from another thread while Write runs.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Gives up: nothing of the file remains.
  virtual void Abort() = 0;
  // Finishes the file under its name.
  virtual base::Status Commit() = 0;
  // The name under which the file is stored.
  virtual std::string Name() const = 0;
  // Appends data; an error means not all of it was written.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// One folder listing.
struct FileListing {
  std::string path{};    // the path as the file system names it
  std::string parent{};  // the folder above; empty at a root
  std::vector<protocol::FileEntry> entries{};
  bool cut = false;      // the folder holds more entries than were listed
  // With cut: the code of the read error that ended the reading early; empty when the bound of entries
  // cut it.
  std::string cutCode{};
};

// Safe for concurrent use.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A new file in folder; the stored name may differ from the asked one.
  virtual base::Result<std::unique_ptr<FileWriter>> Create(std::string_view folder, std::string_view name) = 0;
  virtual base::Result<FileListing> List(std::string_view path) = 0;
  virtual base::Result<std::unique_ptr<FileReader>> Open(std::string_view path) = 0;
  // The entries to start from; never fails (empty when there are none).
  virtual std::vector<protocol::FileEntry> Roots() = 0;
};

// An error that carries a file-channel code through unchanged; its text is "bestand: " and the code.
struct FileError {
  std::string Code;
  base::Error Err() const;
};

// The fixed errors of file access.
const base::Error& errBadPath();     // "ongeldig pad of ongeldige naam", invalid
const base::Error& errNotRegular();  // "geen gewoon bestand", invalid
const base::Error& errNoFreeName();  // "geen vrije naam", exists
const base::Error& errTooBig();      // "bestand te groot", too_big
const base::Error& errNoUser();      // "geen aangemelde gebruiker: " and the permission error, denied

// A failed system call with its errno value, so that fileErrCode can tell the cause; the text is
// "op: " followed by the system's description.
base::Error fileSysError(int errnum, std::string_view op);
// The errno value of the first system error in err's chain; 0 when there is none.
int fileErrno(const base::Error& err);

// The file-channel code of a failure.
std::string fileErrCode(const base::Error& err);

}  // namespace agent
