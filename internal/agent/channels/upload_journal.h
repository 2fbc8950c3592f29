// The uploads under way, each with a small record in a folder of the service's own: what an upload put
// in the user's folder before it was stored (its reserved name, its data under a hidden name) is removed
// at the next start when the process was killed first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/channels/files_local.h"
#include "internal/agent/channels/user_files.h"

namespace agent {

// One record: the upload's traces and the user who began it.
struct uploadRecord {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uploadTrace trace;
};

// The record as text, and back; nothing when the text is not a whole record.
std::string encodeUploadRecord(const uploadRecord& r);
std::optional<uploadRecord> decodeUploadRecord(std::string_view text);

class uploadJournal {
 public:
  // dir: a folder that only the service may write, made by whoever makes the journal.
  explicit uploadJournal(std::string dir) : dir_(std::move(dir)) {}

  // Records an upload; the record's key, or empty when it could not be written (the upload goes on
  // without one).
  std::string add(const uploadRecord& r) const;
  // The upload was stored or removed.
  void drop(const std::string& key) const;
  // Removes what the recorded uploads left, each as the user who began it, and then their records. May
  // wait on the users' file systems: run it on a thread of its own.
  void clean() const;

  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
};

}  // namespace agent
