// The file system of the user logged on at the console: every operation runs on a thread of its own
// under that user's identity, so the operator can read and write exactly what the user can, and
// nothing while nobody is logged on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/channels/files.h"
#include "internal/base/error.h"
#include "internal/protocol/file.h"

namespace agent {

// The user logged on at the console, as the platform's session source reports it.
struct ConsoleUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;  // the profile folder, a system path
};

// The identity an operation takes on: the console user with the groups the system gives that user.
struct userToken {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  std::string home;
};

class userThread;
class uploadJournal;

class UserFiles final : public FileSystem {
 public:
  // The user logged on at the console now, or an error when nobody is. Asked for every operation, so
  // each one acts for whoever is logged on at that moment.
  using TokenFunc = std::function<base::Result<ConsoleUser>()>;

  // With a journal, every upload is recorded there until it is stored or removed.
  explicit UserFiles(TokenFunc token, std::shared_ptr<const uploadJournal> journal = nullptr)
      : Token(std::move(token)), journal_(std::move(journal)) {}

  base::Result<std::unique_ptr<FileWriter>> Create(std::string_view folder, std::string_view name) override;
  base::Result<FileListing> List(std::string_view path) override;
  base::Result<std::unique_ptr<FileReader>> Open(std::string_view path) override;
  // The user's folders and the drives; empty while nobody is logged on.
  std::vector<protocol::FileEntry> Roots() override;

  // Runs op on a new thread under the console user's identity and waits for it. errNoUser when nobody
  // is logged on or the identity cannot be taken on, an "io" error when no thread can be had (op has not
  // run then). The thread is never reused: it ends with its operation.
  base::Status as(const std::function<void(const userToken&)>& op) const;

  TokenFunc Token;

 private:
  // A thread under the identity of the user logged on now, with that identity.
  base::Result<std::pair<std::unique_ptr<userThread>, userToken>> startThread() const;

  std::shared_ptr<const uploadJournal> journal_;
};

// The roots for a user, without sorting: the known folders that exist (Bureaublad, Documenten,
// Downloads, Gebruikersmap), then the drives of the kinds an operator may browse. Runs as the user.
std::vector<protocol::FileEntry> rootsFor(const userToken& t);

// This system's parts of file access as the user.
enum class knownFolder { Desktop, Documents, Downloads, Profile };
// The drive-letter path of a known folder of the user, when it is a folder the calling thread can
// reach; empty otherwise.
std::string knownFolderPath(const userToken& t, knownFolder f);
// The console user's identity with its groups; an error when the system cannot give them.
base::Result<userToken> tokenFor(const ConsoleUser& u);
// Runs body on the calling thread under t's identity, with exactly the user's rights (none of the
// service's privileges that pass the file system's checks, reserves or quotas stay in force), then
// returns the thread to its own identity. False, body not run, when the identity could not be taken on.
// The caller's thread ends after it, so one that could not return never runs other work.
bool withIdentity(const userToken& t, const std::function<void()>& body);

}  // namespace agent
